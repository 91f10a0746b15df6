// The conformance fixture functions: the normalizers, encoders and failure mapping run on
// JSON fixtures, for parity tests against the host.
#include "encoders/encode/chat.hpp"
#include "json/writer.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/aggregate.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "dialects/dialects.hpp"
#include "dialects/stream_run.hpp"
#include "failures/errors.hpp"
#include "events/json_view.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "python/arguments.hpp"
#include "python/registration.hpp"
#include "base/latin1.hpp"
#include "server/respond.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::python {

namespace {

// Runs text fixtures through the gateway's encoders, aggregation, stream normalizer and failure
// mapping, and gives the result back as a list of frames or as JSON text. Each function first
// checks and converts its Python arguments, then parses the JSON among them, then runs the code
// under test. A wrong argument type is a TypeError, while a fixture that cannot be read or encoded
// is a ValueError. Functions that take raw args and kwargs share one binder, and the two Responses
// functions also share one input reader. Calls keep no state between them, since encoders and
// buffers are local.
std::string failure_public_error_fixture(const py::object& failure_class, const py::object& safe_message) {
    auto class_name = str_argument(failure_class, "failure_public_error_fixture", "failure_class");
    auto message = str_argument(safe_message, "failure_public_error_fixture", "safe_message");
    auto parsed = errors::failure_class_from_name(class_name);
    if (!parsed) throw py::value_error("unknown failure class: " + class_name);
    return errors::error_payload(errors::Failure::make(*parsed, std::move(message)).public_error());
}

// Binds positional and keyword arguments to the names of a signature, with the interpreter's
// own wording for a missing, repeated or unknown argument. Optional arguments that were not
// given stay null handles.
template <std::size_t N>
std::array<py::object, N> bind_arguments(std::string_view function, const std::array<std::string_view, N>& names,
                                         std::size_t required, const py::args& args, const py::kwargs& kwargs) {
    // The slots start as null handles, and the code below reads a null slot as "not given yet".
    std::array<py::object, N> bound;
    // This check also keeps the copy below inside the array, which has exactly N slots.
    if (args.size() > N)
        throw py::type_error(std::string(function) + "() takes at most " + std::to_string(N) + " arguments (" +
                             std::to_string(args.size()) + " given)");
    for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        // N is no valid slot, so it means that no name matched. With the chat names, the key
        // "model" gives 1 and the key "modle" leaves 6, which is refused.
        std::size_t position = N;
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == key) position = i;
        if (position == N)
            throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" + key + "'");
        // Keys in kwargs are unique, so a slot already filled was filled by position. The message
        // counts from one: "model" given both ways is reported at position 2.
        if (bound[position])
            throw py::type_error("argument for " + std::string(function) + "() given by name ('" + key +
                                 "') and position (" + std::to_string(position + 1) + ")");
        // The dict only lends its value, so the slot takes a reference of its own.
        bound[position] = py::reinterpret_borrow<py::object>(item.second);
    }
    // Names the first gap in signature order. Slots from `required` on are not looked at, so a
    // caller must test those for null before using them.
    for (std::size_t i = 0; i < required; ++i)
        if (!bound[i])
            throw py::type_error(std::string(function) + "() missing required argument '" + std::string(names[i]) +
                                 "' (pos " + std::to_string(i + 1) + ")");
    return bound;
}

// One wording for each wrong type, such as: encode_chat_fixture() argument 'include_usage' must be
// bool, not int. It throws in all cases, so callers may go on as if the type were right.
[[noreturn]] void wrong_kind(std::string_view function, std::string_view argument, std::string_view expected,
                             const py::handle& value) {
    throw py::type_error(std::string(function) + "() argument '" + std::string(argument) + "' must be " +
                         std::string(expected) + ", not " + Py_TYPE(value.ptr())->tp_name);
}

// Python's bool is a subclass of int, so True passes here and becomes 1. A float or a numeric str
// is refused, not converted.
std::int64_t int64_argument(const py::handle& value, std::string_view function, std::string_view argument) {
    if (!PyLong_Check(value.ptr())) wrong_kind(function, argument, "int", value);
    long long n = PyLong_AsLongLong(value.ptr());
    // -1 is both a real value and the error return, so only a pending exception tells them apart.
    // An int beyond 64 bits ends here.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();  // OverflowError
    return static_cast<std::int64_t>(n);
}

// Only True and False pass: truthiness is not used, so 1, 0 and None are refused.
bool bool_argument(const py::handle& value, std::string_view function, std::string_view argument) {
    if (!PyBool_Check(value.ptr())) wrong_kind(function, argument, "bool", value);
    return value.ptr() == Py_True;
}

// A sequence of str; a single str is refused although Python treats it as a sequence.
std::vector<std::string> str_sequence_argument(const py::handle& value, std::string_view function,
                                               std::string_view argument) {
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
        wrong_kind(function, argument, "a sequence of str", value);
    // A list or tuple comes back as itself and another sequence as a new list. Either way the
    // reference is ours, hence the steal.
    auto items = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "a sequence of str is required"));
    if (!items) throw py::error_already_set();
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        // The item is borrowed from `items`, which keeps it alive through the loop.
        py::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        // This also catches bytes, which pass the sequence test above: b"a" yields an int item,
        // and the message names that type.
        if (!PyUnicode_Check(item.ptr()))
            throw py::type_error(std::string(function) + "() argument '" + std::string(argument) +
                                 "' items must be str, not " + Py_TYPE(item.ptr())->tp_name);
        texts.push_back(str_argument(item, function, argument));
    }
    return texts;
}

constexpr std::string_view kEncodeChatFixture = "encode_chat_fixture";
// The order matters: `encode_chat_fixture` reads the bound values by their index here, and the
// optional name must stay last, after the five required ones.
constexpr std::array<std::string_view, 6> kEncodeChatFixtureArguments = {
    "request_id", "model", "created_at", "include_usage", "events_json", "ignored_parameters"};

// Arguments are converted in signature order, so with several wrong ones the first decides the
// error. A failure in the encoder raises and drops the frames gathered so far; a partial list is
// never returned.
py::list encode_chat_fixture(const py::args& args, const py::kwargs& kwargs) {
    auto bound = bind_arguments(kEncodeChatFixture, kEncodeChatFixtureArguments, 5, args, kwargs);
    auto request_id = str_argument(bound[0], kEncodeChatFixture, "request_id");
    auto model = str_argument(bound[1], kEncodeChatFixture, "model");
    auto created_at = int64_argument(bound[2], kEncodeChatFixture, "created_at");
    bool include_usage = bool_argument(bound[3], kEncodeChatFixture, "include_usage");
    auto events_json = str_argument(bound[4], kEncodeChatFixture, "events_json");
    std::vector<std::string> ignored_parameters;
    // Left out, the list is empty. An explicit None does not count as left out: its slot is not
    // null, so it is refused as no sequence.
    if (bound[5]) ignored_parameters = str_sequence_argument(bound[5], kEncodeChatFixture, "ignored_parameters");

    auto events = events::parse_fixture_events(events_json);
    if (!events) throw py::value_error(events.error());

    auto encoder = encode::ChatSseEncoder::new_with_ignored(request_id, model, created_at, include_usage,
                                                            std::move(ignored_parameters));
    encode::FrameBuffer frames;
    // The encoder must be started before its first event, and the same buffer serves the start and
    // each feed.
    auto started = encoder.start(frames);
    // The exception's text is the public error's payload, so a test can compare it as it stands.
    if (!started) throw py::value_error(errors::error_payload(started.error()));
    for (const auto& event : *events) {
        auto fed = encoder.feed(event, frames);
        if (!fed) throw py::value_error(errors::error_payload(fed.error()));
    }
    py::list result;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto frame = frames[i];
        // The length is passed along, so the frame's bytes need no terminating NUL.
        result.append(py::str(frame.data(), frame.size()));
    }
    return result;
}

// Shared by the two Responses functions; `responses_fixture_input` reads the values by their index
// here. All five are required.
constexpr std::array<std::string_view, 5> kResponsesFixtureArguments = {"request_id", "model", "created_at",
                                                                         "envelope_json", "events_json"};

// Owns what it holds, with no tie to the Python arguments. Both users move the envelope out and go
// on reading the other fields, so one input serves one run.
struct ResponsesFixtureInput {
    std::string request_id;
    std::string model;
    std::int64_t created_at = 0;
    encode_responses::envelope::ResponsesEnvelope envelope;
    std::vector<events::Event> events;
};

// Converts the arguments, then reads the envelope before the events.
ResponsesFixtureInput responses_fixture_input(std::string_view function, const py::args& args,
                                              const py::kwargs& kwargs) {
    // With all five required, no slot is null after this, and the conversions below need no test
    // for it.
    auto bound = bind_arguments(function, kResponsesFixtureArguments, 5, args, kwargs);
    ResponsesFixtureInput input;
    input.request_id = str_argument(bound[0], function, "request_id");
    input.model = str_argument(bound[1], function, "model");
    input.created_at = int64_argument(bound[2], function, "created_at");
    auto envelope_json = str_argument(bound[3], function, "envelope_json");
    auto events_json = str_argument(bound[4], function, "events_json");
    auto envelope = encode_responses::envelope::read_envelope_text(envelope_json);
    // Only envelope errors get a prefix; an error in the events is passed on in the parser's own
    // words.
    if (!envelope) throw py::value_error("invalid envelope: " + envelope.error());
    input.envelope = std::move(*envelope);
    auto events = events::parse_fixture_events(events_json);
    if (!events) throw py::value_error(events.error());
    input.events = std::move(*events);
    return input;
}

constexpr std::string_view kEncodeResponsesFixture = "encode_responses_fixture";

py::list encode_responses_fixture(const py::args& args, const py::kwargs& kwargs) {
    auto input = responses_fixture_input(kEncodeResponsesFixture, args, kwargs);
    // The encoder takes the envelope over, so `input.envelope` must not be read after this line;
    // the events stay in `input` for the loop below.
    auto encoder = encode_responses::ResponsesSseEncoder::make(input.request_id, input.model, input.created_at,
                                                               std::move(input.envelope));
    encode::FrameBuffer frames;
    auto started = encoder.start(frames);
    if (!started) throw py::value_error(errors::error_payload(started.error()));
    for (const auto& event : input.events) {
        auto fed = encoder.feed(event, frames);
        // Stops at the first event the encoder refuses; later events are not fed and no frames are
        // returned.
        if (!fed) throw py::value_error(errors::error_payload(fed.error()));
    }
    py::list result;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto frame = frames[i];
        result.append(py::str(frame.data(), frame.size()));
    }
    return result;
}

constexpr std::string_view kCompletedResponsesFixture = "completed_responses_fixture";

// Takes the same input as `encode_responses_fixture`, but hands over the events in one call and
// gets one body instead of frames, so both forms can be tested on one fixture.
std::string completed_responses_fixture(const py::args& args, const py::kwargs& kwargs) {
    auto input = responses_fixture_input(kCompletedResponsesFixture, args, kwargs);
    auto completion = encode_responses::aggregate::completed_responses_body_with_gateway_tools(
        input.request_id, input.model, input.created_at, std::move(input.envelope), input.events, std::nullopt,
        nullptr, nullptr);
    if (!completion) throw py::value_error(errors::error_payload(completion.error()));
    return encode::compact_json(completion->body);
}


constexpr std::string_view kNormalizeStreamFixture = "normalize_stream_fixture";
constexpr std::array<std::string_view, 2> kNormalizeStreamFixtureArguments = {"dialect", "chunks_json"};

// The raw chunks: a JSON array of texts, each turned into bytes one per character.
std::vector<std::string> read_chunks(std::string_view chunks_json) {
    auto parsed = json::parse(chunks_json);
    if (!parsed) throw py::value_error("invalid chunks: " + parsed.error().message);
    // Null when the JSON is valid but not an array, for example {}; the error then names the type
    // that was found.
    const auto* array = parsed->if_array();
    if (!array)
        throw py::value_error("invalid chunks: expected an array, found " + std::string(json::type_name(*parsed)));
    std::vector<std::string> chunks;
    chunks.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto* text = (*array)[i].if_string();
        // The index in the message counts from zero: in ["a", 5] the fault is at element 1.
        if (!text)
            throw py::value_error("invalid chunks: element " + std::to_string(i) + ": expected a string, found " +
                                  std::string(json::type_name((*array)[i])));
        chunks.push_back(latin1::bytes(std::string_view(text->data(), text->size())));
    }
    return chunks;
}

// Raises only for its own arguments: a wrong type, an unknown dialect or unreadable chunks. A
// failure of the stream itself is part of the returned JSON.
std::string normalize_stream_fixture(const py::args& args, const py::kwargs& kwargs) {
    auto bound = bind_arguments(kNormalizeStreamFixture, kNormalizeStreamFixtureArguments, 2, args, kwargs);
    auto dialect_name = str_argument(bound[0], kNormalizeStreamFixture, "dialect");
    auto chunks_json = str_argument(bound[1], kNormalizeStreamFixture, "chunks_json");
    // The dialect is checked before the chunks are read.
    auto dialect = dialects::Dialect::from_str(dialect_name);
    if (!dialect) throw py::value_error("unknown dialect: " + dialect_name);
    auto chunks = read_chunks(chunks_json);

    // The chunks go in as a list, not joined, so where the stream is cut is part of the test:
    // ["ab","c"] and ["abc"] are different inputs.
    return encode::compact_json(dialects::normalize_stream(*dialect, chunks));
}

}  // namespace

void register_fixture_functions(py::module_& m) {
    // pybind11 sees only *args and **kwargs here, so the signature in the docstring is written by
    // hand. A change of name or order must be made there and in the names array too.
    m.def("encode_chat_fixture", &encode_chat_fixture,
          "encode_chat_fixture(request_id, model, created_at, include_usage, events_json, ignored_parameters=...)\n"
          "--\n\n"
          "Encode one normalized event fixture through the Chat Completions server-sent-event encoder, for "
          "byte-parity tests. `events_json` is a JSON list of simplified event objects; `ignored_parameters` "
          "names the route-shaped controls the gateway ignored, disclosed on the chunks. Returns the frames in "
          "order.");
    m.def("encode_responses_fixture", &encode_responses_fixture,
          "encode_responses_fixture(request_id, model, created_at, envelope_json, events_json)\n"
          "--\n\n"
          "Encode one normalized event fixture through the Responses server-sent-event encoder, for byte-parity "
          "tests. `events_json` is a JSON list of simplified event objects; `envelope_json` carries the "
          "request-reflecting envelope fields repeated in every response object. Returns the frames in order.");
    m.def("completed_responses_fixture", &completed_responses_fixture,
          "completed_responses_fixture(request_id, model, created_at, envelope_json, events_json)\n"
          "--\n\n"
          "Build one non-streaming Responses body fixture through the Responses aggregation, for conformance "
          "tests. Takes the same arguments as `encode_responses_fixture` and returns the response object as "
          "compact JSON.");
    m.def("normalize_stream_fixture", &normalize_stream_fixture,
          "normalize_stream_fixture(dialect, chunks_json)\n"
          "--\n\n"
          "Run raw provider stream chunks through the dialect's frame decoder and normalizer, for conformance "
          "tests of the dialect normalizers. `dialect` is one of the six dialect names; `chunks_json` is a JSON "
          "list of texts, one per chunk, each character standing for one byte. Returns compact JSON "
          "{\"events\": [...], \"failure\": null | {\"failure_class\", \"safe_message\"}}.");
    // pybind11 binds these two arguments by name itself. They arrive as plain objects, so the type
    // check is left to `str_argument`, as in the other functions.
    m.def("failure_public_error_fixture", &failure_public_error_fixture, py::arg("failure_class"),
          py::arg("safe_message"),
          "failure_public_error_fixture(failure_class, safe_message)\n--\n\n"
          "Map one failure class and safe message to the gateway's public-error JSON, for taxonomy parity tests "
          "against the host's `public_failure_error`.");
}

}  // namespace qvn::python
