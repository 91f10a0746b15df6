// CaptureResponse: the Python view of one response body through the frame reader and the
// response projection the local capture sink uses, computed once with the interpreter lock
// released.
#include "capture/record/projection.hpp"
#include "capture/record/response_json.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "python/instance.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registration.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <string_view>

namespace qvn::python {
namespace {

// Turns one raw response body into three ready-made values that Python reads as properties. The
// constructor checks its arguments while it holds the interpreter lock, then gives the lock up and
// hands the bytes to the JSON path or the event-stream path, as `sse` says. Both paths fill the
// same plain struct of C++ values, so no Python object is needed while they work. The properties
// only read that struct, after a check that `__init__` built it.
constexpr const char* kClassDoc =
    "CaptureResponse(protocol, body, sse)\n--\n\n"
    "Python view of the same response evidence used by the gateway's local sink.";
constexpr const char* kInitDoc = "__init__($self, protocol, body, sse)\n--\n\nDecode and project one response body.";
// Stands in for a body that could not be read as a JSON object. It is an object itself, so whoever
// parses `body_json` still gets one.
constexpr std::string_view kUnparsed = R"({"capture_unparsed_response":true})";

// The defaults are the answer for an unreadable body: not completed, and no events. An empty
// `events_json` reaches Python as None through the converters in pybind11/stl.h.
struct CaptureResponse {
    std::string body_json;
    bool completed = false;
    std::optional<std::string> events_json;
};

std::string type_message(std::string_view argument, std::string_view expected, const py::handle& value) {
    std::string message = "CaptureResponse() argument '";
    message += argument;
    message += "' must be ";
    message += expected;
    message += ", not ";
    message += Py_TYPE(value.ptr())->tp_name;
    return message;
}

std::optional<capture::record::Protocol> protocol_named(std::string_view name) {
    if (name == "chat") return capture::record::Protocol::chat_completions;
    if (name == "responses") return capture::record::Protocol::responses;
    if (name == "messages") return capture::record::Protocol::messages;
    return std::nullopt;
}

CaptureResponse view_json(capture::record::Protocol protocol, std::string_view body) {
    CaptureResponse out;
    // Bytes that are not UTF-8 become an empty text, which is no JSON, so they take the fallback
    // branch below. What is copied to `body_json` is therefore valid UTF-8, as its conversion to a
    // Python str requires.
    const std::string_view text = utf8::valid(body) ? body : std::string_view();
    json::ReadOptions options;
    // A repeated key is accepted: {"a":1,"a":2} is projected as a = 2, while `body_json` keeps the
    // text with both.
    options.duplicates = json::Duplicates::last_wins;
    auto parsed = json::parse(text, options);
    if (parsed && parsed->is_object()) {
        out.body_json = std::string(text);
        out.completed = capture::projection::CapturedResponse::json(protocol, *parsed).completed;
    } else {
        // The test is on `body`, not `text`: no bytes at all give {}, while invalid UTF-8, broken
        // JSON or a non-object such as [1] gives the marker.
        out.body_json = body.empty() ? "{}" : std::string(kUnparsed);
    }
    return out;
}

CaptureResponse view_sse(capture::record::Protocol protocol, std::string_view body) {
    CaptureResponse out;
    auto [frames, sources] = capture::response::data_frames_with_sources(body);
    auto projected = capture::projection::CapturedResponse::sse(protocol, frames, true);
    // Unlike the JSON path, which keeps the body's own text, this one writes the projected value
    // out anew.
    out.body_json = encode::compact_json(projected.value);
    out.completed = projected.completed;
    if (protocol == capture::record::Protocol::responses) {
        // `get_object` may be called only on an object, hence the test before it. The pointer
        // looks into `projected`, which must outlive its use.
        const auto* incomplete = projected.value.is_object() ? projected.value.get_object().if_contains("capture_incomplete")
                                                             : nullptr;
        const bool marker = incomplete && incomplete->is_bool() && incomplete->get_bool();
        // The events are kept for the responses protocol alone, and then only if the projection is
        // marked incomplete with a true boolean or some sources were found.
        if (marker || !sources.empty()) out.events_json = capture::response::source_frames(frames, sources);
    }
    return out;
}

CaptureResponse construct(const py::object& protocol, const py::object& body, const py::object& sse) {
    // Types first, in parameter order; the protocol's name only after.
    if (!PyUnicode_Check(protocol.ptr())) throw py::type_error(type_message("protocol", "str", protocol));
    if (!PyBytes_Check(body.ptr())) throw py::type_error(type_message("body", "bytes", body));
    if (!PyBool_Check(sse.ptr())) throw py::type_error(type_message("sse", "bool", sse));
    Py_ssize_t name_size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(protocol.ptr(), &name_size);
    // A str with lone surrogates has no UTF-8 form; the interpreter's own error is passed on.
    if (!name) throw py::error_already_set();
    auto chosen = protocol_named(std::string_view(name, static_cast<std::size_t>(name_size)));
    if (!chosen) throw py::value_error("unknown capture protocol");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(body.ptr(), &data, &size) != 0) throw py::error_already_set();
    // The bytes object is held by the call's arguments and never changes: it is read in place.
    const std::string_view bytes(data, static_cast<std::size_t>(size));
    const bool stream = sse.ptr() == Py_True;
    // From here to the return no Python object may be touched or Python error raised, so each
    // check that can raise one stands above.
    interpreter_exit::Unlocked released;
    return stream ? view_sse(*chosen, bytes) : view_json(*chosen, bytes);
}

const CaptureResponse& view_of(py::handle self) {
    return initialised_self<CaptureResponse>(self, "CaptureResponse");
}

}  // namespace

void register_capture_response_class(py::module_& m) {
    py::class_<CaptureResponse> cls(m, "CaptureResponse", kClassDoc);
    cls.def(py::init(&construct), py::arg("protocol"), py::arg("body"), py::arg("sse"));
    // Must follow the definition of `__init__`, which it takes from the class and wraps.
    refuse_second_init(cls, "CaptureResponse", kInitDoc);
    // The getters take a bare handle, so that `view_of` can refuse an instance without a value
    // before anything reads it.
    cls.def_property_readonly("body_json", [](py::handle self) { return view_of(self).body_json; });
    cls.def_property_readonly("completed", [](py::handle self) { return view_of(self).completed; });
    cls.def_property_readonly("events_json", [](py::handle self) { return view_of(self).events_json; });
}

}  // namespace qvn::python
