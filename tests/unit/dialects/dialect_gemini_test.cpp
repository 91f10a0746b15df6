/*
 * Feeds hand-written JSON frames to a Normalizer built for the gemini_generate_content dialect and
 * checks the events, errors and counters that come out. Text, tool calls, thoughts and images
 * leave from the feed call that carried them, while a finish reason is held as a terminal until
 * the stream ends, so that later usage can still be released ahead of it. Prompt blocks and
 * provider errors are terminal at once. Tests end a stream through on_stream_end, or through
 * recover_abnormal_end after a failure or a cut body. StateAccess presets the byte and index
 * counters, so limits are reached without feeding huge streams.
 */
#include "json/diag.hpp"
#include "dialects/dialects.hpp"
#include "framing/frame_decoder.hpp"
#include "json/writer.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "base/latin1.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"
#include "state_access.hpp"

#include "support/stream_corpus.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace qvn;
using dialects::Dialect;
using dialects::Events;
using dialects::Normalizer;
using dialects::StateAccess;
using dialects::gemini::GeminiStep;
using events::Event;

namespace dialect_gemini_test {

namespace bj = boost::json;

// Leaves the second member, the event name, unset; the one test that needs a name builds its Frame
// by hand.
dialects::Frame frame(std::string data) { return dialects::Frame{std::move(data), std::nullopt}; }

// One frame holding one candidate with the given parts (a JSON array text) and extra candidate members.
std::string candidate_frame(std::string_view parts, std::string_view extra = "") {
    // Joins raw text instead of building JSON values, so a test can put a wrong type in any place.
    // The extra members are given without a leading comma. With parts "[]" and no extra the result
    // is {"candidates":[{"content":{"parts":[],"role":"model"}}]}.
    std::string out = R"({"candidates":[{"content":{"parts":)";
    out += parts;
    out += R"(,"role":"model"})";
    if (!extra.empty()) {
        out += ',';
        out += extra;
    }
    out += "}]}";
    return out;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A refused frame is
// reported with its data and message, then gives an empty list, so a test that expects no events
// still fails here when the frame was refused.
Events feed_ok(Normalizer& n, const std::string& data) {
    auto out = n.feed(frame(data));
    EXPECT_TRUE(out.has_value()) << data << " -> " << (out ? "" : out.error().safe_message);
    return out ? std::move(*out) : Events{};
}

// The events as their fixture view, compact JSON, one per line.
std::string views(const Events& list) {
    // Each event ends with a newline, the last one too, so expected strings end in "\n" and an
    // empty list gives an empty string.
    std::string out;
    for (const Event& e : list) {
        out += encode::compact_json(events::simplified_event(e));
        out += '\n';
    }
    return out;
}

using qvn::test::DiagCapture;


// ---- The recorded stream corpus ----

TEST(GeminiCorpus, EveryFixtureGivesItsExpectedResult) {
    // The lower bound keeps the test from passing on a corpus that was not found or has shrunk:
    // fewer than 20 reported fixtures is a failure.
    EXPECT_GE(test::check_stream_corpus("gemini_generate_content"), 20u);
}

// ---- Malformed frames ----

TEST(GeminiFrames, MalformedFramesAreRefusedWithTheirMessage) {
    // The failover flag is the part that differs between rows: structural faults let another
    // deployment be tried, image faults do not.
    struct Case {
        std::string data;
        std::string message;
        bool failover;
    };
    // The largest signed 64-bit value. It passes as a count by itself, and the row using it adds
    // one thought token, so it is the sum that no longer fits; the expected message is therefore
    // the one about the total and not the one about a non-negative integer.
    const std::string big = "9223372036854775807";
    // Null is not treated alike everywhere: "args":null is refused although absent args are
    // accepted as an empty object, and "inlineData":null is refused as an image without a media
    // type, while "functionCall":null counts as no call at all.
    const std::vector<Case> cases = {
        {"[1]", "provider stream event must be a JSON object", true},
        {R"({"usageMetadata":[]})", "Gemini usageMetadata must be an object", true},
        {R"({"usageMetadata":{"promptTokenCount":-1}})", "Gemini promptTokenCount must be a non-negative integer", true},
        {R"({"usageMetadata":{"candidatesTokenCount":1.5}})", "Gemini candidatesTokenCount must be a non-negative integer",
         true},
        {R"({"usageMetadata":{"candidatesTokenCount":)" + big + R"(,"thoughtsTokenCount":1}})",
         "Gemini output token total overflows a persistable count", true},
        {R"({"promptFeedback":"SAFETY"})", "Gemini promptFeedback must be an object", true},
        {R"({"promptFeedback":{"blockReason":3}})", "Gemini promptFeedback.blockReason must be text", true},
        {R"({"candidates":{}})", "Gemini candidates must be an array", true},
        {R"({"candidates":[{},{}]})", "Gemini stream must contain one candidate", true},
        {R"({"candidates":["text"]})", "Gemini candidate must be an object", true},
        {R"({"candidates":[{"content":"hi"}]})", "Gemini candidate content must be an object", true},
        {R"({"candidates":[{"content":{"parts":{}}}]})", "Gemini candidate parts must be an array", true},
        {candidate_frame(R"(["text"])"), "Gemini candidate part must be an object", true},
        {candidate_frame(R"([{"text":7}])"), "Gemini text part must be text", true},
        {candidate_frame(R"([{"text":"a"}])", R"("finishReason":0)"), "Gemini finishReason must be text", true},
        {candidate_frame(R"([{"functionCall":"f"}])"), "Gemini functionCall must be an object", true},
        {candidate_frame(R"([{"functionCall":{}}])"), "Gemini functionCall name must be text", true},
        {candidate_frame(R"([{"functionCall":{"name":5}}])"), "Gemini functionCall name must be text", true},
        {candidate_frame(R"([{"functionCall":{"name":"f","args":[1]}}])"), "Gemini functionCall args must be an object",
         true},
        {candidate_frame(R"([{"functionCall":{"name":"f","args":null}}])"),
         "Gemini functionCall args must be an object", true},
        {candidate_frame(R"([{"functionCall":{"name":""}}])"), "streamed tool call is incomplete", true},
        {candidate_frame(R"([{"inlineData":{"data":"AAAA"}}])"), "Gemini image requires a media type", false},
        {candidate_frame(R"([{"inlineData":null}])"), "Gemini image requires a media type", false},
        {candidate_frame(R"([{"inlineData":{"mimeType":"image/png"}}])"), "Gemini image requires base64 data", false},
        {candidate_frame(R"([{"inlineData":{"mimeType":"image/png","data":7}}])"), "Gemini image requires base64 data",
         false},
        {candidate_frame(R"([{"inlineData":{"mimeType":"image/bmp","data":"AAAA"}}])"),
         "provider returned an invalid generated image", false},
        {candidate_frame(R"([{"inlineData":{"mimeType":"image/png","data":"not base64!"}}])"),
         "provider returned an invalid generated image", false},
    };
    for (const auto& c : cases) {
        // A new Normalizer for each row, so that no usage, index or terminal from one frame can
        // change the result of the next.
        Normalizer n(Dialect::gemini_generate_content);
        auto out = n.feed(frame(c.data));
        ASSERT_FALSE(out.has_value()) << c.data;
        EXPECT_EQ(out.error().failure_class, errors::FailureClass::malformed_response) << c.data;
        EXPECT_EQ(out.error().safe_message, c.message) << c.data;
        EXPECT_EQ(out.error().failover_eligible, c.failover) << c.data;
        // The same deployment is not retried for a malformed answer, even in the rows where
        // failover is allowed.
        EXPECT_FALSE(out.error().retryable_same_deployment) << c.data;
        // A refused frame must not count as the end of the answer; the caller still holds an error
        // that it can pass to recover_abnormal_end.
        EXPECT_FALSE(n.terminal_seen()) << c.data;
    }
}

TEST(GeminiFrames, TextThatIsNotJsonWritesItsLine) {
    // Has to exist before the feed call, since the line it captures is written while the frame is
    // being parsed.
    DiagCapture capture;
    Normalizer n(Dialect::gemini_generate_content);
    auto out = n.feed(frame("{\"candidates\": [{"));
    ASSERT_FALSE(out.has_value());
    // Only the fixed prefix is compared, because the rest of the message depends on the JSON
    // parser's own wording.
    EXPECT_TRUE(out.error().safe_message.starts_with("provider stream event is not valid JSON: "));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find("\"event\":\"malformed_stream_frame\""), std::string::npos);
}

TEST(GeminiFrames, NullMembersAndEmptyListsAreNothing) {
    // Null members count as absent ones here, and BLOCK_REASON_UNSPECIFIED is not a block. Such
    // frames must pass without an error, without an event and without leaving a terminal behind.
    const std::vector<std::string> quiet = {
        "{}",
        R"({"candidates":null,"usageMetadata":null,"promptFeedback":null,"error":null})",
        R"({"candidates":[]})",
        R"({"promptFeedback":{"blockReason":null}})",
        R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"}})",
        R"({"candidates":[{"content":null,"finishReason":null}]})",
        R"({"candidates":[{}]})",
        candidate_frame("[]"),
        candidate_frame(R"([{"text":""},{"text":null},{}])"),
        candidate_frame(R"([{"functionCall":null}])"),
    };
    for (const auto& data : quiet) {
        Normalizer n(Dialect::gemini_generate_content);
        auto out = feed_ok(n, data);
        EXPECT_TRUE(out.empty()) << data << "\n" << views(out);
        // An empty metadata_drain means that no terminal is held, so the stream is still open for
        // content after such a frame.
        EXPECT_FALSE(n.metadata_drain().has_value()) << data;
        EXPECT_FALSE(n.output_seen()) << data;
    }
}

TEST(GeminiFrames, TheEventNameIsNotRead) {
    Normalizer n(Dialect::gemini_generate_content);
    // The frame is named "error" but its data holds ordinary text. The text event shows that the
    // JSON alone decides what a frame means.
    auto out = n.feed(dialects::Frame{candidate_frame(R"([{"text":"x"}])"), std::string("error")});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(views(*out), "{\"kind\":\"text_delta\",\"text\":\"x\"}\n");
}

// ---- Finish reasons and the held terminal ----

TEST(GeminiFinish, EachReasonDecidesItsHeldTerminal) {
    // Pairs a finish reason with the one event that on_stream_end must release for it.
    struct Case {
        std::string reason;
        std::string terminal;  // the terminal's view
    };
    const std::string content_policy =
        R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: content policy","refusal_reason":"content_policy"})";
    // Matching is by exact spelling: "STOP" completes, while lower-case "stop" falls to the same
    // provider_internal failure as an unknown reason. Refusal reasons become failed events, not
    // feed errors, so the frame itself is still accepted.
    const std::vector<Case> cases = {
        {"STOP", R"({"kind":"completed"})"},
        {"FINISH_REASON_UNSPECIFIED", R"({"kind":"completed"})"},
        {"MAX_TOKENS", R"({"kind":"incomplete"})"},
        {"SAFETY", content_policy},
        {"BLOCKLIST", content_policy},
        {"PROHIBITED_CONTENT", content_policy},
        {"IMAGE_SAFETY", content_policy},
        {"RECITATION",
         R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: recitation of copyrighted material","refusal_reason":"recitation"})"},
        {"SPII",
         R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: data inspection","refusal_reason":"data_inspection"})"},
        {"OTHER", R"({"kind":"failed","failure_class":"provider_internal","safe_message":"provider ended the stream unexpectedly"})"},
        {"MALFORMED_FUNCTION_CALL",
         R"({"kind":"failed","failure_class":"provider_internal","safe_message":"provider ended the stream unexpectedly"})"},
        {"stop", R"({"kind":"failed","failure_class":"provider_internal","safe_message":"provider ended the stream unexpectedly"})"},
        {"", R"({"kind":"failed","failure_class":"provider_internal","safe_message":"provider ended the stream unexpectedly"})"},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::gemini_generate_content);
        auto step = feed_ok(n, candidate_frame(R"([{"text":"a"}])", R"("finishReason":")" + c.reason + "\""));
        // The text of the finishing frame leaves at once; the terminal does not appear beside it,
        // because usage may still follow in a later frame.
        EXPECT_EQ(views(step), "{\"kind\":\"text_delta\",\"text\":\"a\"}\n") << c.reason;
        EXPECT_TRUE(n.holding_terminal()) << c.reason;
        EXPECT_FALSE(n.terminal_seen()) << c.reason;
        // Releasing the terminal swaps the two flags: holding_terminal goes from true to false and
        // terminal_seen from false to true. Code that asks terminal_seen before this call gets
        // false even though the finish reason has been read.
        auto end = n.on_stream_end();
        ASSERT_TRUE(end.has_value()) << c.reason;
        EXPECT_EQ(views(*end), c.terminal + "\n") << c.reason;
        EXPECT_TRUE(n.terminal_seen()) << c.reason;
        EXPECT_FALSE(n.holding_terminal()) << c.reason;
    }
}

TEST(GeminiFinish, AfterTheFinishOnlyUsageIsRead) {
    Normalizer n(Dialect::gemini_generate_content);
    feed_ok(n, candidate_frame(R"([{"text":"done"}])", R"("finishReason":"STOP")") +
                   "");  // terminal held from here on
    // Kept as a snapshot, so that the comparison after the ignored frames shows that none of them
    // replaced the held terminal.
    const auto before = n.metadata_drain();
    ASSERT_TRUE(before.has_value());
    // Each of these would have an effect on an open stream: a new tool call and a refusal, a
    // failed event, a block, and a malformed-frame error for candidates that are not an array.
    // With a terminal held they must be accepted and change nothing.
    const std::vector<std::string> ignored = {
        candidate_frame(R"([{"text":"more"},{"functionCall":{"name":"f"}}])", R"("finishReason":"SAFETY")"),
        R"({"error":{"status":"INTERNAL","message":"boom"}})",
        R"({"promptFeedback":{"blockReason":"SAFETY"}})",
        R"({"candidates":"not even an array"})",
    };
    for (const auto& data : ignored) EXPECT_TRUE(feed_ok(n, data).empty()) << data;
    EXPECT_EQ(n.metadata_drain(), before);
    // The ignored frame held a function call; an index still at zero shows that the call was
    // skipped before it could take a number.
    EXPECT_EQ(n.step<GeminiStep>()->next_tool_index(), 0u);

    // Usage is still read after the finish, but it is stored and not returned. It comes out of
    // on_stream_end, ahead of the terminal.
    EXPECT_TRUE(feed_ok(n, R"({"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":9}})").empty());
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(views(*end),
              "{\"kind\":\"usage\",\"input_tokens\":4,\"output_tokens\":9,\"cached_input_tokens\":0,"
              "\"reasoning_tokens\":0}\n{\"kind\":\"completed\"}\n");
    // Released once: nothing more after it.
    EXPECT_TRUE(n.finish_metadata_drain().empty());
    // After the release even usage frames give nothing, so a consumer never gets an event behind
    // the terminal.
    EXPECT_TRUE(feed_ok(n, R"({"usageMetadata":{"promptTokenCount":5}})").empty());
}

TEST(GeminiFinish, BadUsageWhileDrainingFailsAndRecoveryReleasesTheTerminal) {
    Normalizer n(Dialect::gemini_generate_content);
    feed_ok(n, candidate_frame(R"([{"text":"a"}])", R"("finishReason":"MAX_TOKENS")") + "");
    // These counts are the last good ones, and they must survive the bad frame that follows.
    feed_ok(n, R"({"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":1}})");
    // The count is a JSON string, which is refused even though its text reads as a number. Usage
    // is checked just as strictly while draining as before the finish.
    auto bad = n.feed(frame(R"({"usageMetadata":{"promptTokenCount":"2"}})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().safe_message, "Gemini promptTokenCount must be a non-negative integer");
    // With a terminal held, recovery turns the error into a normal ending: the stored usage 2 and
    // 1, then the incomplete event that MAX_TOKENS had decided. The error itself is dropped.
    auto recovered = n.recover_abnormal_end(std::move(bad.error()));
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(views(*recovered),
              "{\"kind\":\"usage\",\"input_tokens\":2,\"output_tokens\":1,\"cached_input_tokens\":0,"
              "\"reasoning_tokens\":0}\n{\"kind\":\"incomplete\"}\n");
}

TEST(GeminiFinish, ATerminalWithoutUsageIsReleasedAlone) {
    Normalizer n(Dialect::gemini_generate_content);
    feed_ok(n, candidate_frame(R"([{"text":"a"}])", R"("finishReason":"STOP")"));
    // No usage was reported, so no usage event is made up with zero counts.
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(views(*end), "{\"kind\":\"completed\"}\n");
}

TEST(GeminiFinish, AFinishWithoutOutputStillEndsTheStream) {
    Normalizer n(Dialect::gemini_generate_content);
    // A finish reason needs no content to be held. Finish and usage arrive in one frame here and
    // both wait for the end of the stream.
    EXPECT_TRUE(feed_ok(n, R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3}})").empty());
    EXPECT_FALSE(n.output_seen());
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    ASSERT_EQ(end->size(), 2u);
    EXPECT_TRUE(end->back().is<Event::Completed>());
    // stream_ended returns a failure only if the stream stopped without a proper end. A released
    // terminal is enough to avoid that, even though no output was seen.
    EXPECT_FALSE(n.stream_ended(n.terminal_seen()).has_value());
}

// ---- Prompt blocks and provider errors ----

TEST(GeminiBlocks, ABlockEndsTheAnswerWithTheUsageSoFar) {
    // The usage arrives one frame before the block, so it has to be kept by the Normalizer to
    // appear in the block's events.
    Normalizer n(Dialect::gemini_generate_content);
    feed_ok(n, R"({"usageMetadata":{"promptTokenCount":6,"cachedContentTokenCount":2}})");
    // This frame has no usage of its own: the usage event carries what came before.
    auto out = feed_ok(n, R"({"promptFeedback":{"blockReason":"BLOCKLIST"},)"
                          R"("candidates":[{"content":{"parts":[{"text":"never"}]}}]})");
    // The block is decided before the candidates are looked at, so the text "never" in the same
    // frame gives no event. Usage comes first because nothing may follow the terminal.
    EXPECT_EQ(views(out),
              "{\"kind\":\"usage\",\"input_tokens\":6,\"output_tokens\":0,\"cached_input_tokens\":2,"
              "\"reasoning_tokens\":0}\n"
              "{\"kind\":\"failed\",\"failure_class\":\"refusal\",\"safe_message\":\"provider refused the request: "
              "content policy\",\"refusal_reason\":\"content_policy\"}\n");
    // Unlike a finish reason, a block is not held: terminal_seen is already true after feed,
    // without any on_stream_end.
    EXPECT_TRUE(n.terminal_seen());
    EXPECT_FALSE(n.output_seen());
    ASSERT_TRUE(n.frame().usage().has_value());
    EXPECT_EQ(n.frame().usage()->input_tokens, 6u);
}

TEST(GeminiBlocks, ABlockWithoutAnyUsageIsTheFailureAlone) {
    Normalizer n(Dialect::gemini_generate_content);
    auto out = feed_ok(n, R"({"promptFeedback":{"blockReason":"SAFETY"}})");
    // The usage event is left out when no counts were ever reported, so the failure stands alone
    // and at index zero.
    ASSERT_EQ(out.size(), 1u);
    const auto* failed = out[0].get_if<Event::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.failure_class, errors::FailureClass::refusal);
    EXPECT_EQ(failed->failure.refusal_reason, errors::RefusalReason::content_policy);
    // A content refusal is a verdict on the request, so neither another deployment nor a second
    // try on the same one is offered.
    EXPECT_FALSE(failed->failure.failover_eligible);
    EXPECT_FALSE(failed->failure.retryable_same_deployment);
}

TEST(GeminiErrors, AnErrorObjectIsOneFailedEventWithItsMaskedDetail) {
    // A row without line_detail checks only the class and the message; the captured line and the
    // provider detail are compared only where a detail is given.
    struct Case {
        std::string error;
        errors::FailureClass failure_class;
        std::string message;
        std::optional<std::string> line_detail;
    };
    // The safe message is chosen by failure class and does not repeat the provider's words; those
    // go to the provider detail. An error that is a plain string, or whose status is not text,
    // still gives a failed event of class provider_internal and not a malformed-frame error.
    const std::vector<Case> cases = {
        {R"({"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"})",
         errors::FailureClass::throttled,
         "provider throttled the request; retry after the delay in the Retry-After header",
         "RESOURCE_EXHAUSTED: Resource has been exhausted (e.g. check quota)."},
        {R"({"code":500,"message":"Internal error encountered.","status":"INTERNAL"})",
         errors::FailureClass::provider_internal, "provider stream failed", "INTERNAL: Internal error encountered."},
        {R"({"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"})",
         errors::FailureClass::invalid_request,
         "provider rejected the request; verify the request fields against the model alias capabilities",
         "INVALID_ARGUMENT: Request contains an invalid argument."},
        {R"({"code":403,"message":"Permission denied on resource project my-project-4711.","status":"PERMISSION_DENIED"})",
         errors::FailureClass::provider_authentication,
         "provider authentication failed; ask the gateway operator to verify the provider connection credential",
         std::nullopt},
        {R"("unavailable")", errors::FailureClass::provider_internal, "provider stream failed", std::nullopt},
        {R"({"code":503,"status":7})", errors::FailureClass::provider_internal, "provider stream failed", std::nullopt},
    };
    for (const auto& c : cases) {
        // Made anew in each round, so that the count of one captured line belongs to this row
        // alone.
        DiagCapture capture;
        Normalizer n(Dialect::gemini_generate_content);
        // The error frame's own usage and content are not read.
        auto out = feed_ok(n, R"({"error":)" + c.error +
                                  R"(,"usageMetadata":{"promptTokenCount":5},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})");
        // One event means that neither the text nor the usage standing beside the error in the
        // same frame was turned into an event.
        ASSERT_EQ(out.size(), 1u) << c.error;
        const auto* failed = out[0].get_if<Event::Failed>();
        ASSERT_NE(failed, nullptr) << c.error;
        EXPECT_EQ(failed->failure.failure_class, c.failure_class) << c.error;
        EXPECT_EQ(failed->failure.safe_message, c.message) << c.error;
        EXPECT_TRUE(n.terminal_seen());
        // The frame's promptTokenCount of 5 must not be stored either, or it could later be taken
        // for usage of a real answer.
        EXPECT_FALSE(n.frame().usage().has_value()) << c.error;
        if (c.line_detail) {
            ASSERT_EQ(capture.lines.size(), 1u) << c.error;
            EXPECT_NE(capture.lines[0].find(R"("event":"provider_declared_failure","dialect":"gemini_generate_content")"),
                      std::string::npos)
                << capture.lines[0];
            EXPECT_EQ(failed->failure.provider_detail, c.line_detail) << c.error;
        }
    }
}

TEST(GeminiErrors, ProjectWordsInTheDetailAreMaskedUnlessKept) {
    const std::string data =
        R"({"error":{"code":404,"message":"Model acme-prod-77 was not found","status":"NOT_FOUND"}})";
    // Takes the diagnostic lines that the two failures write; this test compares the provider
    // detail only.
    DiagCapture capture;
    Normalizer masked(Dialect::gemini_generate_content);
    auto out = feed_ok(masked, data);
    ASSERT_EQ(out.size(), 1u);
    // A reference into the event inside out, valid only as long as that list stays alive and
    // unchanged.
    const auto& detail = out[0].get_if<Event::Failed>()->failure.provider_detail;
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(*detail, "NOT_FOUND: Model [redacted] was not found");

    // The kept word is written as "ACME-prod-77" while the message has "acme-prod-77", so the keep
    // list has to match without regard to letter case, and the text keeps the provider's spelling.
    Normalizer kept(Dialect::gemini_generate_content, {.mask_keep_list = {"ACME-prod-77"}});
    auto out_kept = feed_ok(kept, data);
    const auto& kept_detail = out_kept[0].get_if<Event::Failed>()->failure.provider_detail;
    ASSERT_TRUE(kept_detail.has_value());
    EXPECT_NE(kept_detail->find("acme-prod-77"), std::string::npos) << *kept_detail;
}

// ---- Function calls ----

TEST(GeminiTools, EachCallTakesTheNextIndexAndIsCompletedAtOnce) {
    // Three calls in one frame check numbering and ids together. A call without an id is named
    // after its index, as in gemini-call-0, while the third keeps its own id fc_1 and still uses
    // up index 2.
    Normalizer n(Dialect::gemini_generate_content);
    auto out = feed_ok(n, candidate_frame(R"([{"functionCall":{"name":"a"}},{"functionCall":{"name":"b","id":""}},)"
                                          R"({"functionCall":{"name":"c","id":"fc_1","args":{"x":[1,2.5,"\u00e9"]}}}])"));
    EXPECT_EQ(views(out),
              "{\"kind\":\"tool_call_started\",\"index\":0,\"call_id\":\"gemini-call-0\",\"name\":\"a\"}\n"
              "{\"kind\":\"tool_arguments_delta\",\"index\":0,\"text\":\"{}\"}\n"
              "{\"kind\":\"tool_call_completed\",\"index\":0,\"call_id\":\"gemini-call-0\",\"name\":\"a\",\"raw_arguments\":\"{}\"}\n"
              "{\"kind\":\"tool_call_started\",\"index\":1,\"call_id\":\"gemini-call-1\",\"name\":\"b\"}\n"
              "{\"kind\":\"tool_arguments_delta\",\"index\":1,\"text\":\"{}\"}\n"
              "{\"kind\":\"tool_call_completed\",\"index\":1,\"call_id\":\"gemini-call-1\",\"name\":\"b\",\"raw_arguments\":\"{}\"}\n"
              "{\"kind\":\"tool_call_started\",\"index\":2,\"call_id\":\"fc_1\",\"name\":\"c\"}\n"
              "{\"kind\":\"tool_arguments_delta\",\"index\":2,\"text\":\"{\\\"x\\\":[1,2.5,\\\"\u00e9\\\"]}\"}\n"
              "{\"kind\":\"tool_call_completed\",\"index\":2,\"call_id\":\"fc_1\",\"name\":\"c\",\"raw_arguments\":\"{\\\"x\\\":[1,2.5,\\\"\u00e9\\\"]}\"}\n");
    EXPECT_EQ(n.step<GeminiStep>()->next_tool_index(), 3u);
    // Calls are completed in the frame that starts them, so none is left in the list that the
    // shared frame state keeps.
    EXPECT_TRUE(n.frame().tools().empty());
    // The charge is the size of the written arguments, without names or ids, and is taken once
    // although the text appears in both the delta and the completed event. The 18 is
    // {"x":[1,2.5,"é"]} with the accented letter as two UTF-8 bytes.
    EXPECT_EQ(n.frame().tool_bytes(), 2u + 2u + 18u);
    EXPECT_TRUE(n.output_seen());
}

TEST(GeminiTools, TheIndexWrapsAtTwoToTheThirtyTwo) {
    Normalizer n(Dialect::gemini_generate_content);
    // Starts the counter at 4294967295, so the first call takes the highest 32-bit index and the
    // second one wraps to 0.
    StateAccess::gemini_tool_count(n) = std::numeric_limits<std::uint32_t>::max();
    auto out = feed_ok(n, candidate_frame(R"([{"functionCall":{"name":"a"}},{"functionCall":{"name":"b"}}])"));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].get_if<Event::ToolCallStarted>()->call_id, "gemini-call-4294967295");
    // Three events belong to each call, so the second call starts at position 3. After the wrap
    // the generated id starts over too and can repeat that of an earlier call.
    EXPECT_EQ(out[3].get_if<Event::ToolCallStarted>()->index, 0u);
    EXPECT_EQ(out[3].get_if<Event::ToolCallStarted>()->call_id, "gemini-call-0");
}

TEST(GeminiTools, ArgumentsCountAgainstTheRetainedBudget) {
    Normalizer n(Dialect::gemini_generate_content);
    // Leaves room for exactly two bytes, the size of "{}". The preset is on the summary counter
    // and the charge goes to the tool counter, which shows that both draw on one shared budget.
    StateAccess::summary_bytes(n) = dialects::kRetainedBytesLimit - 2;
    EXPECT_EQ(feed_ok(n, candidate_frame(R"([{"functionCall":{"name":"a"}}])")).size(), 3u);  // exactly at the limit
    // The first call filled the budget to the limit, which is allowed; the same two bytes again go
    // over it and the frame fails.
    auto over = n.feed(frame(candidate_frame(R"([{"functionCall":{"name":"a"}}])")));
    ASSERT_FALSE(over.has_value());
    // Running out of the total budget is classed as provider_internal, unlike a single oversized
    // thought part, which is classed as malformed_response.
    EXPECT_EQ(over.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(over.error().safe_message, "provider output exceeded the gateway response limit");
}

TEST(GeminiTools, TheToolFunctionRefusesWhatIsNotACall) {
    Normalizer n(Dialect::gemini_generate_content);
    // Calls the step directly, so its own checks are tested without the frame parsing in front of
    // it.
    auto& gemini = *n.step<GeminiStep>();
    auto not_object = gemini.tool_events(n.frame(), bj::value("get_weather"));
    ASSERT_FALSE(not_object.has_value());
    EXPECT_EQ(not_object.error().safe_message, "Gemini functionCall must be an object");
    // The longest accepted name is 256 characters. 257 is refused with the same message as an
    // incomplete call, and 256 passes below.
    auto long_name = gemini.tool_events(n.frame(), bj::object{{"name", std::string(257, 'n')}});
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().safe_message, "streamed tool call is incomplete");
    auto ok = gemini.tool_events(n.frame(), bj::object{{"name", std::string(256, 'n')}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 3u);
}

// ---- Thought parts ----

TEST(GeminiThoughts, WhichPartsTravelWholeAndWhatTheyCost) {
    // The kinds are the expected events in order, and summary_bytes is what the part must add to
    // the retained total of a new Normalizer.
    struct Case {
        std::string rule;
        std::string part;
        std::vector<std::string> kinds;
        std::uint64_t summary_bytes;
    };
    // At 52 bytes this lies below the minimum charge of 64, so the minimum applies.
    const std::string signed_thought = R"({"text":"abc","thought":true,"thoughtSignature":"s"})";  // 52 bytes
    // The same part with 100 characters of text in place of 3 is 149 bytes long, above the
    // minimum, so its real JSON size is charged.
    const std::string long_signed =
        R"({"text":")" + std::string(100, 'x') + R"(","thought":true,"thoughtSignature":"s"})";
    // A part travels whole if it has a thoughtSignature member, even a null one, or if it is a
    // thought without usable text. It then costs the larger of 64 and its JSON size, and its text
    // is not charged again. An unsigned thought with text costs only the length of that text. Only
    // the JSON value true marks a thought, and the whole part comes before the events read from
    // it.
    const std::vector<Case> cases = {
        {"a thought with text: reasoning text charged by its length", R"({"text":"abcd","thought":true})",
         {"reasoning_text_delta"}, 4},
        {"a thought without text travels whole, charged at least 64", R"({"thought":true})",
         {"gemini_thought_part"}, 64},
        {"a thought with empty text travels whole", R"({"text":"","thought":true})", {"gemini_thought_part"}, 64},
        {"a thought whose text is not text travels whole", R"({"text":5,"thought":true})", {"gemini_thought_part"}, 64},
        {"a signed thought: part then text, the part charged once", signed_thought,
         {"gemini_thought_part", "reasoning_text_delta"}, 64},
        {"a long signed thought is charged its JSON size", long_signed,
         {"gemini_thought_part", "reasoning_text_delta"}, long_signed.size()},
        {"a signed text part: part then text", R"({"text":"hi","thoughtSignature":"s"})",
         {"gemini_thought_part", "text_delta"}, 64},
        {"a signed part without anything else", R"({"thoughtSignature":null})", {"gemini_thought_part"}, 64},
        {"thought false is ordinary text", R"({"text":"hi","thought":false})", {"text_delta"}, 0},
        {"thought \"true\" as text is not a thought", R"({"text":"hi","thought":"true"})", {"text_delta"}, 0},
        {"a thought reads nothing else", R"({"text":"t","thought":true,"functionCall":{"name":"f"}})",
         {"reasoning_text_delta"}, 1},
        {"a signed call: part before the tool", R"({"functionCall":{"name":"f"},"thoughtSignature":"s"})",
         {"gemini_thought_part", "tool_call_started", "tool_arguments_delta", "tool_call_completed"}, 64},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::gemini_generate_content);
        auto out = feed_ok(n, candidate_frame("[" + c.part + "]"));
        std::vector<std::string> kinds;
        for (const Event& e : out) kinds.emplace_back(events::view_kind_name(e.kind()));
        EXPECT_EQ(kinds, c.kinds) << c.rule;
        EXPECT_EQ(n.frame().summary_bytes(), c.summary_bytes) << c.rule;
        // Both sides go through the same compact writer, so the comparison is about content and
        // not about spacing. It shows that the part is passed on with all its members, which the
        // signature needs.
        if (!out.empty() && out[0].is<Event::GeminiThoughtPart>()) {
            auto expected = json::parse(c.part);
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(encode::compact_json(*out[0].get_if<Event::GeminiThoughtPart>()->part),
                      encode::compact_json(*expected))
                << c.rule;
        }
    }
}

TEST(GeminiThoughts, ReasoningAloneIsNoOutput) {
    Normalizer n(Dialect::gemini_generate_content);
    // One unsigned and one signed thought, so both ways of carrying reasoning are covered; neither
    // may count as output.
    feed_ok(n, candidate_frame(R"([{"text":"thinking","thought":true},{"thought":true,"thoughtSignature":"s"}])"));
    EXPECT_FALSE(n.output_seen());
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    // Without output or a finish reason there is nothing to complete, so the end of the body gives
    // no terminal event. The missing answer is then reported by stream_ended, which returns a
    // failure here.
    EXPECT_TRUE(end->empty());
    EXPECT_TRUE(n.stream_ended(n.terminal_seen()).has_value());
}

TEST(GeminiThoughts, APartAboveOneMebibyteCannotBeRetained) {
    Normalizer n(Dialect::gemini_generate_content);
    // The signature alone is 1,048,576 characters. The keys, quotes and braces add 38 more, so the
    // part as a whole lies just above one mebibyte.
    const std::string part = R"({"thought":true,"thoughtSignature":")" + std::string(1'048'576, 'A') + "\"}";
    auto out = n.feed(frame(candidate_frame("[" + part + "]")));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_EQ(out.error().safe_message, "provider output exceeded the gateway response limit");
    // One oversized part is a fault of this answer, so another deployment may be tried.
    EXPECT_TRUE(out.error().failover_eligible);
    // The size is checked before anything is charged, so a refused part leaves the counter at
    // zero.
    EXPECT_EQ(n.frame().summary_bytes(), 0u);
    // Like every response-limit failure it ends the attempt as it is: recovery keeps it.
    EXPECT_TRUE(out.error().unrecoverable);
    auto recovered = n.recover_abnormal_end(out.error());
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(recovered.error().safe_message, "provider output exceeded the gateway response limit");
}

TEST(GeminiThoughts, ReasoningTextCountsAgainstTheRetainedBudget) {
    Normalizer n(Dialect::gemini_generate_content);
    // Three bytes are left and the thought text has four, so it fails by one. The preset sits on
    // the image counter, which shows that reasoning text shares the budget with images.
    StateAccess::image_bytes(n) = dialects::kRetainedBytesLimit - 3;
    auto out = n.feed(frame(candidate_frame(R"([{"text":"abcd","thought":true}])")));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().failure_class, errors::FailureClass::provider_internal);
}

// ---- Images ----

TEST(GeminiImages, AValidImageIsChargedByItsUrl) {
    // Binary mode keeps the bytes unchanged on platforms that translate line ends in text mode.
    std::ifstream in(std::string(QVN_FIXTURES_DIR) + "/images/rgba_20x12.png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as an empty string, so this stops the test before it goes
    // on to encode nothing.
    ASSERT_FALSE(bytes.empty());
    // Base64 of the file, written here to keep the test independent of the encoder under test elsewhere.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Packs up to three bytes into 24 bits and writes them as four groups of six, with "=" for
    // groups that have no input. The casts to unsigned char stop bytes above 127 from being
    // sign-extended into the other groups. The single byte 0x4D gives 19, 16 and two pads, which
    // is "TQ==".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        b64 += kAlphabet[(v >> 18) & 63];
        b64 += kAlphabet[(v >> 12) & 63];
        b64 += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    const std::string part = R"([{"inlineData":{"mimeType":"image/png","data":")" + b64 + "\"}}]";

    Normalizer n(Dialect::gemini_generate_content);
    auto out = feed_ok(n, candidate_frame(part));
    ASSERT_EQ(out.size(), 1u);
    const std::string url = "data:image/png;base64," + b64;
    EXPECT_EQ(out[0].get_if<Event::Image>()->url, url);
    // The charge is the length of the whole data URL, including its 22-character prefix, and not
    // the size of the decoded image.
    EXPECT_EQ(n.frame().image_bytes(), url.size());
    EXPECT_TRUE(n.output_seen());

    Normalizer full(Dialect::gemini_generate_content);
    // Leaves one byte less than the URL needs. The preset is on the tool counter, so images are
    // held to the same total as tool arguments.
    StateAccess::tool_bytes(full) = dialects::kRetainedBytesLimit - url.size() + 1;
    auto over = full.feed(frame(candidate_frame(part)));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().safe_message, "provider output exceeded the gateway response limit");

    // A function call wins over an image in the same part, an image over text.
    Normalizer both(Dialect::gemini_generate_content);
    // The first part's inlineData is empty and would be refused if it were read, so the accepted
    // frame shows that the function call ends the reading of that part. The second part gives an
    // image and no text event.
    auto mixed = feed_ok(both, candidate_frame(R"([{"functionCall":{"name":"f"},"inlineData":{},"text":"t"},)"
                                               R"({"inlineData":{"mimeType":"image/png","data":")" +
                                               b64 + R"("},"text":"t"}])"));
    std::vector<std::string> kinds;
    for (const Event& e : mixed) kinds.emplace_back(events::view_kind_name(e.kind()));
    EXPECT_EQ(kinds, (std::vector<std::string>{"tool_call_started", "tool_arguments_delta", "tool_call_completed",
                                               "image"}));
}

// ---- Usage ----

TEST(GeminiUsageEvents, ExplicitCacheWritesShowInTheReleasedUsage) {
    // The option states how many tokens were written to the cache explicitly, which the usage in
    // the frames does not tell apart.
    Normalizer n(Dialect::gemini_generate_content, {.explicit_cache_writes = 40});
    feed_ok(n, candidate_frame(R"([{"text":"a"}])", R"("finishReason":"STOP")"));
    feed_ok(n, R"({"usageMetadata":{"promptTokenCount":150,"cachedContentTokenCount":100,"candidatesTokenCount":2}})");
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    // The 100 cached tokens are split into 40 written and 60 read, while the input total stays
    // 150. The two cache creation fields appear in this view but not in the usage views of the
    // tests that run without the option.
    EXPECT_EQ(views(*end),
              "{\"kind\":\"usage\",\"input_tokens\":150,\"output_tokens\":2,\"cached_input_tokens\":60,"
              "\"reasoning_tokens\":0,\"cache_creation_input_tokens\":40,\"cache_creation_1h_input_tokens\":0}\n"
              "{\"kind\":\"completed\"}\n");
}

TEST(GeminiUsageEvents, NoUsageEventLeavesBeforeTheEnd) {
    Normalizer n(Dialect::gemini_generate_content);
    // One frame has usage alone and the other has it beside text; in neither case may feed return
    // a usage event.
    for (const char* data : {R"({"usageMetadata":{"promptTokenCount":3}})",
                             R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1}})"}) {
        for (const Event& e : feed_ok(n, data)) EXPECT_FALSE(e.is<Event::Usage>()) << data;
    }
    // The counts are stored all the same, and the second frame's output count of 1 is in place
    // before the stream ends.
    ASSERT_TRUE(n.frame().usage().has_value());
    EXPECT_EQ(n.frame().usage()->output_tokens, 1u);
    // No finish reason: the end of the body completes after the usage.
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    // Output was seen, so a clean end of the body counts as completion even without a finish
    // reason. This differs from a stream of reasoning alone, which ends without any terminal.
    ASSERT_EQ(end->size(), 2u);
    EXPECT_TRUE(end->at(0).is<Event::Usage>());
    EXPECT_TRUE(end->at(1).is<Event::Completed>());
}

TEST(GeminiRecovery, ABrokenBodyEndsByWhatWasSeen) {
    {
        // Text has already left and no terminal is held, so a cut body ends as incomplete instead
        // of failing an answer that was partly delivered.
        Normalizer n(Dialect::gemini_generate_content);
        feed_ok(n, candidate_frame(R"([{"text":"a"}])"));
        auto r = n.recover_abnormal_end(dialects::malformed("provider stream ended inside a frame"));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(views(*r), "{\"kind\":\"incomplete\"}\n");
    }
    {
        Normalizer n(Dialect::gemini_generate_content);
        // Usage alone is not output, so nothing has been delivered yet that a new attempt would
        // repeat.
        feed_ok(n, R"({"usageMetadata":{"promptTokenCount":3}})");
        auto r = n.recover_abnormal_end(dialects::malformed("cut"));
        ASSERT_FALSE(r.has_value());
        // The error went in as malformed and comes back as a transport failure that may be retried
        // on the same deployment.
        EXPECT_EQ(r.error().failure_class, errors::FailureClass::transport);
        EXPECT_TRUE(r.error().retryable_same_deployment);
    }
    {
        // An image failure carries no flags: it is reported as it is, even after output.
        Normalizer n(Dialect::gemini_generate_content);
        feed_ok(n, candidate_frame(R"([{"text":"a"}])"));
        // The text fed before this would let a cut body end as incomplete, as in the first block.
        // An image failure is not replaced in that way: recovery hands it back with its own
        // message.
        auto bad = n.feed(frame(candidate_frame(R"([{"inlineData":{"mimeType":"image/gif","data":"R0lG"}}])")));
        ASSERT_FALSE(bad.has_value());
        auto r = n.recover_abnormal_end(std::move(bad.error()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().safe_message, "provider returned an invalid generated image");
    }
}

}  // namespace dialect_gemini_test
