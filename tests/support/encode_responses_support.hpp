// Shared pieces of the Responses encoder tests: event builders, a harness that runs the
// encoder call by call, and the expected frame text built from its parts.
#pragma once
#include "json/writer.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::responses_test {

using E = events::Event;
using encode_responses::ResponsesSseEncoder;
using encode_responses::envelope::ResponsesEnvelope;

// Gives the encoder tests short builders for events, a Harness that feeds them to one encoder, and
// text helpers that build the expected frames or take real ones apart. A test usually makes a
// Harness, calls start() or started(), feeds events, and compares the returned frames with
// frame(), R and M. Those two identifiers fit only encoders made with kRequest, as the Harness
// does. The encoder keeps its state between calls, so the order of the feeds matters.
inline constexpr std::int64_t kCreated = 1700000000;
inline const std::string kRequest = "req-1";
// The identifiers of kRequest, pinned once as literals.
inline const std::string R = "resp_9456bdfa12ea76959c94a3572f5d91c7";
inline const std::string M = "msg_9456bdfa12ea76959c94a3572f5d91c7";

// "event: NAME\ndata: {"type":"NAME","sequence_number":SEQ[,MEMBERS]}\n\n"
inline std::string frame(std::string_view name, std::uint64_t seq, std::string_view members = "") {
    // `members` is the inside of an object, without braces or a leading comma: the members "a":1
    // with sequence number 3 give ...,"sequence_number":3,"a":1}.
    std::string out = "event: " + std::string(name) + "\ndata: {\"type\":\"" + std::string(name) +
                      "\",\"sequence_number\":" + std::to_string(seq);
    if (!members.empty()) out += "," + std::string(members);
    return out + "}\n\n";
}

// The JSON of a frame's data line.
inline boost::json::value frame_data(std::string_view frame_text) {
    auto at = frame_text.find("data: ");
    // A frame without data gives null, as does data that does not parse, so a test that looks into
    // the result fails there.
    if (at == std::string_view::npos) return nullptr;
    // Skips the 6 characters of "data: " and takes all the rest, so the text must be a single
    // frame with one data line.
    auto data = frame_text.substr(at + 6);
    while (!data.empty() && (data.back() == '\n' || data.back() == ' ')) data.remove_suffix(1);
    auto parsed = json::parse(data);
    return parsed ? *parsed : boost::json::value(nullptr);
}

// Expects a frame that begins with "event: ", 7 characters long. In "event: a.b\n" the line ends
// at 10, which leaves the 3 characters of "a.b".
inline std::string event_name(std::string_view frame_text) {
    auto end = frame_text.find('\n');
    return std::string(frame_text.substr(7, end - 7));
}

// ---- event builders ----
inline E text(std::string t) { return E::TextDelta{std::move(t)}; }
inline E refusal(std::string t) { return E::RefusalDelta{std::move(t)}; }
inline E ptext(std::uint32_t i, std::string id, std::string t) {
    return E::ProviderTextDelta{i, std::move(id), std::move(t)};
}
inline E prefusal(std::uint32_t i, std::string id, std::string t) {
    return E::ProviderRefusalDelta{i, std::move(id), std::move(t)};
}
inline E annotation(std::uint32_t i, std::string id, std::string json_text) {
    return E::ProviderTextAnnotation{i, std::move(id), std::move(json_text)};
}
// `records` is passed on as JSON already built, unlike the annotation above, which takes its JSON
// as text.
inline E logprobs(std::uint32_t i, std::string id, std::string phase, boost::json::value records,
                  std::uint32_t content_index = 0) {
    E::ProviderResponsesLogprobs e;
    e.output_index = i;
    e.item_id = std::move(id);
    e.content_index = content_index;
    e.phase = std::move(phase);
    e.records = std::move(records);
    return e;
}
// `status` and `phase` stay unset unless given, and a null `id` makes an item without an
// identifier.
inline E item_started(std::uint32_t i, events::ProviderOutputItemKind kind, std::optional<std::string> id,
                      std::optional<events::ProviderOutputItemStatus> status = std::nullopt,
                      std::optional<events::MessagePhase> phase = std::nullopt) {
    E::ProviderOutputItemStarted e;
    e.output_index = i;
    e.item_type = kind;
    e.item_id = std::move(id);
    e.status = status;
    e.phase = phase;
    return e;
}
// Takes the same arguments as item_started, so that a test can open and close an item with
// matching calls.
inline E item_completed(std::uint32_t i, events::ProviderOutputItemKind kind, std::optional<std::string> id,
                        std::optional<events::ProviderOutputItemStatus> status = std::nullopt,
                        std::optional<events::MessagePhase> phase = std::nullopt) {
    E::ProviderOutputItemCompleted e;
    e.output_index = i;
    e.item_type = kind;
    e.item_id = std::move(id);
    e.status = status;
    e.phase = phase;
    return e;
}
inline E summary(std::uint32_t i, std::uint32_t s, std::string id, std::string t) {
    return E::ReasoningSummaryDelta{i, s, std::move(id), std::move(t)};
}
inline E thinking(std::uint32_t block, std::string t) { return E::ThinkingDelta{block, std::move(t)}; }
inline E encrypted(std::uint32_t i, std::string id, std::string content) {
    return E::EncryptedReasoning{i, std::move(id), std::move(content)};
}
inline E reasoning_text(std::string t) { return E::ReasoningTextDelta{std::move(t)}; }
inline E route_text(std::string route, std::string t) { return E::ReasoningContentDelta{std::move(route), std::move(t)}; }
inline E tool_start(std::uint32_t i, std::string call_id, std::string name, bool custom = false) {
    E::ToolCallStarted e;
    e.index = i;
    e.call_id = std::move(call_id);
    e.name = std::move(name);
    e.custom = custom;
    return e;
}
inline E tool_args(std::uint32_t i, std::string fragment) { return E::ToolArgumentsDelta{i, std::move(fragment)}; }
// The call that tool_done wraps. The arguments are kept as the text given, so a test can pass text
// that is not valid JSON.
inline events::CompletedToolCall call(std::string call_id, std::string name, std::string args, bool custom = false) {
    events::CompletedToolCall c;
    c.call_id = std::move(call_id);
    c.name = std::move(name);
    c.raw_arguments = std::move(args);
    c.custom = custom;
    return c;
}
inline E tool_done(std::uint32_t i, events::CompletedToolCall c) { return E::ToolCallCompleted{i, std::move(c)}; }
// Takes the item before its type, the reverse of the event's own order, so that the type can have
// a default.
inline E hosted_started(std::uint32_t i, std::string item, std::string type = "web_search_call") {
    return E::HostedToolItemStarted{i, "", std::move(type), std::move(item)};
}
// Here the type comes first and has no default; two strings swapped by mistake would still
// compile.
inline E hosted_progress(std::uint32_t i, std::string type, std::string payload) {
    return E::HostedToolItemProgress{i, "", std::move(type), std::move(payload)};
}
inline E hosted_completed(std::uint32_t i, std::string item, std::string type = "web_search_call") {
    return E::HostedToolItemCompleted{i, "", std::move(type), std::move(item)};
}
// Sets these two counts and leaves the rest of the usage as constructed; nullopt means not
// reported, which is not the same as 0.
inline E usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) {
    E::Usage u;
    u.usage.input_tokens = in;
    u.usage.output_tokens = out;
    return u;
}
inline E completed() { return E::Completed{}; }
inline E incomplete() { return E::Incomplete{}; }
inline E paused() { return E::PausedTurn{}; }
inline E stop_at(std::string s) { return E::CompletedAtStopSequence{std::move(s)}; }
// The class is fixed to provider_internal; a test of another class has to build its own Failure.
inline E failed(std::string message) {
    return E::Failed{errors::Failure::make(errors::FailureClass::provider_internal, std::move(message))};
}

// Runs one encoder call by call; a step that is expected to succeed records a test failure
// (and returns no frames) when it is refused, and the other way round.
class Harness {
public:
    // The request, model and creation time are fixed, so that frames can be compared as whole
    // texts; only the envelope varies.
    explicit Harness(ResponsesEnvelope envelope = {})
        : encoder(ResponsesSseEncoder::make(kRequest, "gpt-test", kCreated, std::move(envelope))) {}

    std::vector<std::string> start() {
        auto frames = encoder.start();
        // EXPECT lets the test run on after a refusal, so the empty list below must be a usable
        // result. The condition in the message keeps error() from being read on success.
        EXPECT_TRUE(frames.has_value()) << (frames ? "" : frames.error().message);
        return frames ? *frames : std::vector<std::string>{};
    }
    // Starts and drops the opening frames.
    Harness& started() {
        start();
        return *this;
    }
    std::vector<std::string> feed(const E& event) {
        auto frames = encoder.feed(event);
        EXPECT_TRUE(frames.has_value()) << "kind " << event.kind() << ": "
                                        << (frames ? "" : frames.error().message);
        return frames ? *frames : std::vector<std::string>{};
    }
    // Feeds every event and returns all frames.
    std::vector<std::string> feed_all(const std::vector<E>& events) {
        std::vector<std::string> all;
        for (const auto& event : events) {
            auto frames = feed(event);
            all.insert(all.end(), frames.begin(), frames.end());
        }
        return all;
    }
    // The message of a refused event (empty when it was accepted, which fails the test).
    std::string refuse(const E& event) {
        // Calls the encoder itself, as the Harness's own feed() would record the wanted refusal as
        // a failure.
        auto frames = encoder.feed(event);
        EXPECT_FALSE(frames.has_value()) << "kind " << event.kind() << " was accepted";
        if (frames) return "";
        const auto& error = frames.error();
        // Each refusal must have this status, code and type and no parameter; only the message
        // differs, and that is left to the test to compare.
        EXPECT_EQ(error.status_code, 502);
        EXPECT_EQ(error.code, "invalid_provider_stream");
        EXPECT_EQ(error.error_type, "api_error");
        EXPECT_FALSE(error.param.has_value());
        return error.message;
    }
    // The "response" member of the terminal frame of a feed.
    static boost::json::value terminal_response(const std::vector<std::string>& frames) {
        // Looks at the last frame alone, and gives null when there is none, when its data is not
        // an object or when it has no such member.
        if (frames.empty()) return nullptr;
        auto data = frame_data(frames.back());
        const auto* object = data.if_object();
        if (!object || !object->contains("response")) return nullptr;
        return object->at("response");
    }

    // Public, so that a test can also call it directly; such calls move on the same stream state
    // that the methods above use.
    ResponsesSseEncoder encoder;
};

inline std::string compact(const boost::json::value& value) { return encode::compact_json(value); }

}  // namespace qvn::responses_test
