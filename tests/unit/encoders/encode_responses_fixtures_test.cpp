// The Responses fixture table: each recorded event list encodes to its recorded stream and
// body byte for byte, and the final streamed response equals the collected body, for every
// fixture and for event lists the fixture reader cannot express.
#include "encoders/encode_responses/aggregate.hpp"
#include "support/encode_responses_support.hpp"
#include "events/json_view.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvn::responses_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using encode_responses::aggregate::completed_responses_body_with_gateway_tools;

// The directory comes from the build through a macro, so the tests do not depend on the working
// directory.
const fs::path kDir = fs::path(QVN_FIXTURES_DIR) / "encode_responses";
// The streamed and the collected form both get this id, the same model and the same creation time.
// A difference between their bytes then comes from the forms and not from their inputs.
const std::string kFixtureRequest = "req-fixture-1";

// Binary mode keeps the line ends as recorded, which matters because the frames are compared byte
// for byte. A file that cannot be opened gives an empty string, so a missing recording shows up as
// a failed comparison.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fixture exists when it has an events file; the other files are found from its name.
std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kDir)) {
        auto file = entry.path().filename().string();
        // The suffix has 12 characters, so a file "a.events.json" gives the name "a".
        if (file.ends_with(".events.json")) names.push_back(file.substr(0, file.size() - 12));
    }
    // Directory order is unspecified, so sorting keeps the order of the runs and their failures
    // the same across machines.
    std::sort(names.begin(), names.end());
    return names;
}

// One set of inputs for both forms. It owns the web search and the prelude, to which collect()
// passes pointers, so it has to live until that call returns.
struct Inputs {
    ResponsesEnvelope envelope;
    std::vector<E> events;
    std::optional<std::string> sealed;
    std::optional<encode_responses::WebSearch> web_search;
    std::optional<encode_responses::ToolSearchPrelude> prelude;
};

// The whole stream of an encoder fed every event; empty with the error on a refusal.
std::expected<std::vector<std::string>, errors::PublicError> stream(const Inputs& in) {
    // The optional parts are set on the encoder before start(), because the web search item is
    // already sent with the opening frames.
    auto encoder = ResponsesSseEncoder::make(kFixtureRequest, "gpt-test", kCreated, in.envelope);
    encoder.web_search = in.web_search;
    encoder.prelude = in.prelude;
    encoder.sealed_reasoning = in.sealed;
    encode::FrameBuffer frames;
    auto started = encoder.start(frames);
    if (!started) return std::unexpected(started.error());
    for (const auto& event : in.events) {
        // Events after the terminal are not fed, just as the aggregation leaves them out of its
        // body.
        if (encoder.finished()) break;
        auto fed = encoder.feed(event, frames);
        // On an error the frames made so far are dropped with the buffer, so a caller sees either
        // the whole stream or the error.
        if (!fed) return std::unexpected(fed.error());
    }
    return frames.to_vector();
}

// Same inputs as stream(), but the optional parts go in as pointers, with null for an absent one.
auto collect(const Inputs& in) {
    return completed_responses_body_with_gateway_tools(kFixtureRequest, "gpt-test", kCreated, in.envelope, in.events,
                                                       in.sealed, in.web_search ? &*in.web_search : nullptr,
                                                       in.prelude ? &*in.prelude : nullptr);
}

// The streamed final response and the collected body are one object, byte for byte.
void expect_agreement(const Inputs& in, const std::string& label) {
    auto frames = stream(in);
    auto body = collect(in);
    // Both forms must accept or both must refuse. A fatal check is needed because the lines below
    // read one side on the strength of the other.
    ASSERT_EQ(frames.has_value(), body.has_value()) << label;
    if (!frames) {
        EXPECT_EQ(frames.error().message, body.error().message) << label;
        return;
    }
    ASSERT_FALSE(frames->empty()) << label;
    auto last = frame_data(frames->back());
    // A failed answer has no body to compare. What remains is that the stream ends with the failed
    // event and that the body is null.
    if (body->failure) {
        EXPECT_EQ(event_name(frames->back()), "response.failed") << label;
        EXPECT_TRUE(body->body.is_null()) << label;
        return;
    }
    ASSERT_TRUE(last.is_object()) << label;
    EXPECT_EQ(compact(last.at("response")), compact(body->body)) << label;
    // The flag must follow the name of the last event, so a truncated answer is reported alike in
    // both forms.
    EXPECT_EQ(body->incomplete, event_name(frames->back()) == "response.incomplete") << label;
}

// Reads the events and, when there is one, the envelope of a fixture.
Inputs read_fixture(const std::string& name) {
    Inputs in;
    auto envelope_path = kDir / (name + ".envelope.json");
    // Most of the defaults need no file: without one the text {} is read, which gives the default
    // envelope.
    auto envelope = encode_responses::envelope::read_envelope_text(fs::exists(envelope_path) ? slurp(envelope_path) : "{}");
    // A fatal check cannot be used in a function that returns a value. After a failure the inputs
    // stay at their defaults and the calling test goes on with them.
    EXPECT_TRUE(envelope.has_value()) << name;
    if (envelope) in.envelope = *envelope;
    auto events = events::parse_fixture_events(slurp(kDir / (name + ".events.json")));
    EXPECT_TRUE(events.has_value()) << name << ": " << (events ? "" : events.error());
    if (events) in.events = *events;
    return in;
}

TEST(ResponsesFixtureTable, StreamsAndBodiesMatchTheRecordedBytes) {
    auto names = fixture_names();
    // Without this lower bound an empty directory would let the loop pass without comparing
    // anything.
    ASSERT_GE(names.size(), 10u);
    for (const auto& name : names) {
        auto in = read_fixture(name);
        auto frames = stream(in);
        ASSERT_TRUE(frames.has_value()) << name << ": " << frames.error().message;
        std::string joined;
        for (const auto& f : *frames) joined += f;
        // The stream is compared as one text, so the order of the frames and the blank lines
        // between them count too.
        EXPECT_EQ(joined, slurp(kDir / (name + ".sse"))) << name;
        auto body = collect(in);
        ASSERT_TRUE(body.has_value()) << name << ": " << body.error().message;
        EXPECT_EQ(encode::compact_json(body->body), slurp(kDir / (name + ".json"))) << name;
    }
}

// Parses the data of a frame and writes it again. The bytes must come back unchanged, which
// catches a frame written with other spacing, escapes or number forms than the JSON writer uses.
TEST(ResponsesFixtureTable, EveryFrameIsTheCompactJsonOfItsTree) {
    for (const auto& name : fixture_names()) {
        auto frames = stream(read_fixture(name));
        ASSERT_TRUE(frames.has_value()) << name;
        for (const auto& f : *frames) {
            auto data = frame_data(f);
            ASSERT_TRUE(data.is_object()) << f;
            EXPECT_EQ(f, "event: " + event_name(f) + "\ndata: " + encode::compact_json(data) + "\n\n") << name;
        }
    }
}

// Needs no recorded output: it compares the two forms with each other, so it still holds a rule
// when recordings are renewed.
TEST(ResponsesFixtureTable, StreamedAndCollectedFormsAgreeForEveryFixture) {
    for (const auto& name : fixture_names()) expect_agreement(read_fixture(name), name);
}

// One probability record for the token "A", whose single byte is 65.
bj::value records() {
    return bj::array{bj::object{{"token", "A"}, {"logprob", -0.25}, {"bytes", bj::array{65}}, {"top_logprobs", bj::array{}}}};
}

TEST(ResponsesFixtureTable, FormsAgreeBeyondWhatTheFixtureReaderExpresses) {
    using Kind = events::ProviderOutputItemKind;
    // All reasoning switches are on, so the reasoning cases take the paths that show it and the
    // one that needs a sealed carrier.
    ResponsesEnvelope shown;
    shown.reasoning_shown = true;
    shown.reasoning_exposed = true;
    shown.include_encrypted_reasoning = true;

    encode_responses::WebSearch search;
    search.query = "paris weather";
    search.requests = 1;
    search.include_sources = true;
    search.results = {{"https://w.example/", "W"}};
    // The offsets are constants and not the real place of the marker, which in "See [1]" begins at
    // 4. That is enough here, because both forms call the same function and are compared only with
    // each other. It reads the first result, so the list must not be empty.
    search.url_citations = [](std::string_view text, const std::vector<encode_responses::WebSearchSource>& results) {
        std::vector<bj::value> out;
        if (text.find("[1]") != std::string_view::npos)
            out.push_back(bj::object{{"type", "url_citation"}, {"url", results[0].url}, {"title", results[0].title},
                                     {"start_index", 0}, {"end_index", 3}});
        return out;
    };
    encode_responses::ToolSearchPrelude prelude;
    prelude.rounds = 2;
    // Index 100 keeps the hosted item of the prelude apart from the low indexes used in the cases.
    prelude.events = {hosted_started(100, R"({"type":"tool_search_call","id":"tsc_1"})", "tool_search_call"),
                      hosted_completed(100, R"({"type":"tool_search_call","id":"tsc_1"})", "tool_search_call")};

    struct Case {
        std::string label;
        Inputs in;
    };
    std::vector<Case> cases;
    // The cases mix inferred and provider items, several terminals, hosted items and refusals.
    // None has a recorded output; agreement between the forms is the whole check.
    cases.push_back({"thinking and displayed reasoning",
                     {shown, {thinking(0, "a"), thinking(1, "b"), reasoning_text("c"), text("x"), reasoning_text("d"),
                              usage(1, 2), paused()}}});
    cases.push_back({"route reasoning sealed",
                     {shown, {route_text("r", "why"), tool_start(0, "c1", "f"), tool_args(0, "{}"),
                              tool_done(0, call("c1", "f", "{}")), completed()},
                      "sealed"}});
    // The sealed case before it has a carrier and this one has none. If the encoder refuses the
    // reasoning, both forms must give the same message.
    cases.push_back({"route reasoning unsealed", {shown, {route_text("r", "why"), tool_start(0, "c1", "f"), completed()}}});
    cases.push_back({"logprobs at every phase",
                     {{}, {item_started(0, Kind::message, "m1"), ptext(0, "m1", "A"), logprobs(0, "m1", "delta", records()),
                           logprobs(0, "m1", "text_done", records()), logprobs(0, "m1", "item_done", records()),
                           item_completed(0, Kind::message, "m1"), logprobs(0, "m1", "terminal", records()),
                           stop_at("END")}}});
    cases.push_back({"custom call announced",
                     {{}, {item_started(0, Kind::custom_tool_call, "ct1"), tool_start(0, "c1", "patch"),
                           tool_args(0, "diff"), tool_done(0, [] {
                               auto c = call("c1", "patch", "diff", true);
                               c.item_id = "ct1";
                               return c;
                           }()),
                           completed()}}});
    cases.push_back({"web search and prelude",
                     {{}, {text("See [1]"), usage(4, 4), completed()}, std::nullopt, search, prelude}});
    // Covers the branch of expect_agreement() that compares errors: the refusal after text stops
    // both forms before the terminal.
    cases.push_back({"refused mid-stream", {{}, {text("a"), refusal("b"), completed()}}});
    cases.push_back({"failed", {{}, {text("a"), failed("boom")}}});
    cases.push_back({"refusal and records", {{}, {prefusal(0, "m1", "no"), logprobs(0, "m1", "content_part_done", records()),
                                                  incomplete()}}});
    for (const auto& c : cases) expect_agreement(c.in, c.label);
}

}  // namespace
}  // namespace qvn::responses_test
