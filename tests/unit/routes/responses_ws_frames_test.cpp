// The Responses WebSocket mode apart from its socket: the pending queue's limits, the error
// frame, what a client frame asks for, the prewarm answer, and the relay of an in-process answer.
#include "routes/responses/ws_frames.hpp"

#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <variant>
#include <vector>

namespace qvn {
namespace {

namespace bj = boost::json;
namespace ws = route_responses_ws;
using http::WebSocket;

// The payload is taken by value and moved into the message, so a temporary string costs no copy.
// The default lets a test build a frame that has a kind but no content.
WebSocket::Message message(WebSocket::Kind kind, std::string payload = {}) {
    WebSocket::Message m;
    m.kind = kind;
    m.payload = std::move(payload);
    return m;
}

WebSocket::Message text(std::string payload) { return message(WebSocket::Kind::text, std::move(payload)); }

// ---- The pending queue ----------------------------------------------------------------------------

TEST(PendingFrames, EightFramesAreQueuedAndTheNinthOverflows) {
    // push() answers true when it refuses a frame, so the eight accepted frames are the ones
    // expected to be false. Anyone reading the result as success would turn the meaning of these
    // checks round.
    ws::PendingFrames pending;
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(pending.push(text("frame " + std::to_string(i)))) << i;
    EXPECT_FALSE(pending.overflowed);
    EXPECT_TRUE(pending.push(text("ninth")));
    EXPECT_TRUE(pending.overflowed);
    EXPECT_EQ(pending.frames.size(), 8u);
    // Each "frame N" is seven bytes long, so eight of them count 56. The five bytes of "ninth" are
    // absent from the sum, because a refused frame is neither stored nor counted.
    EXPECT_EQ(pending.queued_bytes, 8u * 7u);
    // The flag stays set once a frame was refused, whatever is taken out afterwards.
    ASSERT_TRUE(pending.take());
    EXPECT_TRUE(pending.overflowed);
}

TEST(PendingFrames, TheByteLimitIsTestedBeforeAFrameIsQueued) {
    struct Case {
        std::uint64_t queued;  // bytes already counted
        std::size_t payload;
        bool refused;
    };
    const std::uint64_t limit = ws::kPendingByteLimit;
    // With 10 bytes of room a 10-byte payload goes in and an 11-byte one does not, so the limit
    // itself is still allowed. The rows starting at limit + 5 matter because the counters are
    // unsigned: room worked out as limit minus queued would wrap to a huge number and let the
    // one-byte frame in.
    for (auto [queued, payload, refused] : std::vector<Case>{
             {0, 10, false},
             {limit - 10, 10, false},  // reaches exactly 64 MiB
             {limit - 10, 11, true},   // one byte past it
             {limit, 0, false},
             {limit, 1, true},
             {limit + 5, 0, false},  // more than the limit counts as no room at all
             {limit + 5, 1, true},
         }) {
        ws::PendingFrames pending;
        // Setting the counter by hand replaces queueing 64 MiB of real frames. This works because
        // push() decides from queued_bytes and does not add up the stored frames again, so whoever
        // changes the queue has to keep that counter exact.
        pending.queued_bytes = queued;
        EXPECT_EQ(pending.push(text(std::string(payload, 'x'))), refused) << queued << " + " << payload;
        EXPECT_EQ(pending.overflowed, refused);
        // A refusal must leave the count as it was. If the refused bytes were added, later frames
        // would be turned away for data the queue does not hold.
        EXPECT_EQ(pending.queued_bytes, refused ? queued : queued + payload);
    }
}

// Control frames carry a payload here as well, yet their length is reported as 0. They therefore
// pass the byte limit even when no room is left, while a text or binary frame of the same four
// bytes is refused.
TEST(PendingFrames, OnlyTextAndBinaryPayloadsCount) {
    struct Case {
        WebSocket::Kind kind;
        std::uint64_t counted;
    };
    for (auto [kind, counted] : std::vector<Case>{{WebSocket::Kind::text, 4},
                                                  {WebSocket::Kind::binary, 4},
                                                  {WebSocket::Kind::ping, 0},
                                                  {WebSocket::Kind::pong, 0},
                                                  {WebSocket::Kind::close, 0}}) {
        EXPECT_EQ(ws::payload_length(message(kind, "abcd")), counted);
        ws::PendingFrames pending;
        // The budget is used up exactly, so one counted byte is enough for a refusal. The expected
        // result of push() then follows directly from whether the kind counts its payload.
        pending.queued_bytes = ws::kPendingByteLimit;
        EXPECT_EQ(pending.push(message(kind, "abcd")), counted != 0);
    }
}

TEST(PendingFrames, FramesLeaveInArrivalOrderAndStopBeingCounted) {
    ws::PendingFrames pending;
    EXPECT_FALSE(pending.push(text("one")));
    EXPECT_FALSE(pending.push(message(WebSocket::Kind::binary, "second")));
    EXPECT_FALSE(pending.push(text("3")));
    // The three payloads are 3, 6 and 1 bytes long, which makes 10. Text and binary frames share
    // this one counter.
    EXPECT_EQ(pending.queued_bytes, 10u);
    std::vector<std::string> order;
    while (auto frame = pending.take()) order.push_back(frame->payload);
    EXPECT_EQ(order, (std::vector<std::string>{"one", "second", "3"}));
    // take() has to give back the bytes of the frame it removes. Without that, a queue that is
    // regularly emptied would still reach its byte limit after enough traffic.
    EXPECT_EQ(pending.queued_bytes, 0u);
    EXPECT_TRUE(pending.empty());
    // Taking from an empty queue is allowed and yields an empty optional, which is also what ended
    // the loop above.
    EXPECT_FALSE(pending.take());
}

TEST(PendingFrames, AFullQueueAdmitsAgainOnceAFrameIsTaken) {
    ws::PendingFrames pending;
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(pending.push(text("f")));
    // Eight one-byte frames are far below the byte limit, so it is the number of frames that
    // closes the queue here. admits() gives the answer push() would act on, but with the opposite
    // sense: true means there is room.
    EXPECT_FALSE(pending.admits(text("g")));
    ASSERT_TRUE(pending.take());
    EXPECT_TRUE(pending.admits(text("g")));
    EXPECT_FALSE(pending.overflowed);  // asking never marks the queue
}

// ---- Error frames -----------------------------------------------------------------------------------

TEST(ErrorFrames, TheGatewaysOwnRefusalsAreExact) {
    struct Case {
        errors::PublicError error;
        std::string frame;
    };
    // The whole text is compared, so the order of members is part of the check: type, error,
    // status, and inside the error message, type, param, code. A missing param is written as null
    // and not left out. Neighbouring raw strings join into one, which means a split must not add
    // or lose a space.
    for (const auto& [error, frame] : std::vector<Case>{
             {ws::binary_frame_error(),
              R"({"type":"error","error":{"message":"Binary WebSocket frames are not supported. Send one JSON )"
              R"(response.create object per text frame.","type":"invalid_request_error","param":null,)"
              R"("code":"invalid_request"},"status":400})"},
             {ws::frame_tag_error(),
              R"({"type":"error","error":{"message":"WebSocket request frames must be tagged \"type\": )"
              R"(\"response.create\".","type":"invalid_request_error","param":null,"code":"invalid_request"},)"
              R"("status":400})"},
             {ws::stream_parameter_error(),
              R"({"type":"error","error":{"message":"The 'stream' parameter is not supported on /v1/responses.",)"
              R"("type":"invalid_request_error","param":null,"code":"invalid_request"},"status":400})"},
             {ws::prewarm_gateway_error(),
              R"({"type":"error","error":{"message":"gateway requires generate=true. Remove gateway for a )"
              R"(prewarm request.","type":"invalid_request_error","param":"gateway","code":)"
              R"("unsupported_parameter"},"status":400})"},
             {ws::prewarm_probability_error(),
              R"({"type":"error","error":{"message":"Responses probability output requires generate=true.",)"
              R"("type":"invalid_request_error","param":null,"code":"invalid_request"},"status":400})"},
             {ws::incomplete_stream_error(),
              R"({"type":"error","error":{"message":"The response stream ended before its terminal event. )"
              R"(Resend the request.","type":"server_error","param":null,"code":"incomplete_stream"},)"
              R"("status":502})"},
             {errors::PublicError::internal(),
              R"({"type":"error","error":{"message":"The gateway request failed. Retry the request; if this )"
              R"(persists, ask the gateway operator to inspect the server logs.","type":"api_error",)"
              R"("param":null,"code":"internal_error"},"status":500})"},
         }) {
        // The status number inside the frame comes from the error itself. A frame on an open
        // socket has no HTTP status line of its own, so the client has to find the number in the
        // JSON.
        EXPECT_EQ(ws::public_error_frame(error), frame);
    }
}

TEST(ErrorFrames, RetryAfterSecondsBecomeAHeadersMemberAfterTheStatus) {
    auto throttled = errors::PublicError::make(429, "rate_limited", "slow down", "rate_limit_error");
    // The field holds a number, but the frame carries it as the string "30", as a header value
    // would be. When the field is not set, the headers member is left out completely, as the exact
    // frames of the test before this one show.
    throttled.retry_after_seconds = 30;
    EXPECT_EQ(ws::public_error_frame(throttled),
              R"({"type":"error","error":{"message":"slow down","type":"rate_limit_error","param":null,)"
              R"("code":"rate_limited"},"status":429,"headers":{"retry-after":"30"}})");
}

TEST(ErrorFrames, TheErrorObjectCarriesTheRefusalReason) {
    auto refused = errors::PublicError::make(400, "refused", "no", "invalid_request_error");
    refused.refusal_reason = errors::RefusalReason::cbrn;
    // The reason is appended as the last member of the error object, after code. Errors without a
    // reason have no such member at all, not even a null one.
    EXPECT_EQ(encode::compact_json(ws::error_object(refused)),
              R"({"message":"no","type":"invalid_request_error","param":null,"code":"refused","refusal_reason":"cbrn"})");
}

TEST(ErrorFrames, AWrappedErrorKeepsWhateverObjectItIsGiven) {
    struct Case {
        bj::value error;
        std::uint16_t status;
        std::optional<std::string> retry_after;
        std::string frame;
    };
    // The error value is inserted as it is, whether text, null or an object, and an object keeps
    // its own member order ("b" before "a"). An empty retry-after string still produces the
    // headers member; only a missing optional leaves it out.
    for (const auto& [error, status, retry_after, frame] : std::vector<Case>{
             {bj::value("plain text"), 503, std::nullopt, R"({"type":"error","error":"plain text","status":503})"},
             {bj::value(nullptr), 400, std::string(""), R"({"type":"error","error":null,"status":400,"headers":{"retry-after":""}})"},
             {bj::parse(R"({"b":1,"a":2})"), 429, std::string("7"),
              R"({"type":"error","error":{"b":1,"a":2},"status":429,"headers":{"retry-after":"7"}})"},
         }) {
        EXPECT_EQ(ws::error_frame(error, status, retry_after), frame);
    }
}

TEST(ErrorFrames, TheUpgradeRefusal) {
    auto error = ws::upgrade_required();
    // 426 is the HTTP status for a request that has to switch protocols, which suits a plain GET
    // on a path that offers GET just for the WebSocket handshake.
    EXPECT_EQ(error.status_code, 426);
    EXPECT_EQ(error.code, "upgrade_required");
    EXPECT_EQ(error.error_type, "invalid_request_error");
    EXPECT_EQ(error.message,
              "GET /v1/responses is served only as a WebSocket upgrade. Open a WebSocket connection, or POST the "
              "request over HTTP.");
}

// ---- One client frame -------------------------------------------------------------------------------

std::string refusal_code(const ws::FrameAction& action) {
    if (auto* error = std::get_if<errors::PublicError>(&action)) return error->code + ":" + error->message;
    return "";
}

// The fallback text is not valid JSON and so can never match an expected body. A refusal or a
// prewarm in place of a run shows up as a readable mismatch, not as an exception from the variant.
std::string run_body(const ws::FrameAction& action) {
    if (auto* run = std::get_if<ws::Run>(&action)) return run->body;
    return "<not a run>";
}

TEST(ReadFrame, TextThatIsNotAJsonObjectIsInvalidJson) {
    const std::string invalid_json =
        "invalid_json:Request body must contain valid JSON. Re-encode the payload and resend.";
    // The list covers empty text, valid JSON of the wrong kind, an object cut short, text left
    // over after a complete object, and a string holding the byte 0xff, which never occurs in
    // UTF-8. They share one error, so the client cannot tell a syntax error from a wrong top-level
    // type.
    for (std::string text : {"", "[]", "null", "{", "\"response.create\"", "42", "{\"type\":\"response.create\"} x",
                             "{\"type\":\"response.create\",\"input\":\"\xff\"}"}) {
        EXPECT_EQ(refusal_code(ws::read_frame(text)), invalid_json) << text;
    }
}

TEST(ReadFrame, OnlyTheResponseCreateTagIsServed) {
    const std::string tag_error =
        "invalid_request:WebSocket request frames must be tagged \"type\": \"response.create\".";
    // These are well-formed objects, so they get past the JSON check and fail on the tag. A
    // missing tag, one of another type, one with a capital letter and one wrapped in an array are
    // treated alike: the value must be exactly that string.
    for (std::string text : {R"({})", R"({"model":"m"})", R"({"type":"response.cancel"})", R"({"type":42})",
                             R"({"type":null})", R"({"type":"Response.create"})", R"({"type":["response.create"]})"}) {
        EXPECT_EQ(refusal_code(ws::read_frame(text)), tag_error) << text;
    }
}

TEST(ReadFrame, AnOrdinaryFrameIsForwardedAsAStreamedBody) {
    struct Case {
        std::string frame;
        std::string body;
    };
    // In the first row, removing "type" moves "generate" to the front, and removing "generate"
    // then moves "input" there, leaving input, model. "stream" is new and goes to the end. The
    // exact bodies depend on this swapping removal, so an order-preserving one would change the
    // expected texts without changing their meaning.
    for (const auto& [frame, body] : std::vector<Case>{
             // Removing a member moves the last one into its place.
             {R"({"type":"response.create","model":"m","input":"hi","generate":true})",
              R"({"input":"hi","model":"m","stream":true})"},
             {R"({"model":"m","type":"response.create","input":"hi"})", R"({"model":"m","input":"hi","stream":true})"},
             // "stream" keeps its place when given as anything but false.
             {R"({"type":"response.create","stream":"no","model":"m"})", R"({"model":"m","stream":true})"},
             {R"({"stream":0,"type":"response.create","model":"m"})", R"({"stream":true,"model":"m"})"},
             {R"({"stream":true,"type":"response.create"})", R"({"stream":true})"},
             // Any "generate" but the boolean false runs the request, and never reaches the handler.
             {R"({"type":"response.create","generate":"false"})", R"({"stream":true})"},
             {R"({"type":"response.create","generate":null,"n":1.5})", R"({"n":1.5,"stream":true})"},
             {R"({"type":"response.create","generate":0})", R"({"stream":true})"},
             // A key given twice reaches the handler once: the later value in the first place.
             {R"({"type":"response.create","model":"a","input":"x","model":"b"})",
              R"({"input":"x","model":"b","stream":true})"},
         }) {
        EXPECT_EQ(run_body(ws::read_frame(frame)), body) << frame;
    }
}

TEST(ReadFrame, StreamFalseIsRefusedForOrdinaryFramesOnly) {
    EXPECT_EQ(refusal_code(ws::read_frame(R"({"type":"response.create","stream":false})")),
              "invalid_request:The 'stream' parameter is not supported on /v1/responses.");
    // With generate false the same "stream":false is accepted, so the prewarm case has to be
    // recognised before the stream check can refuse the frame. The value is also left as the
    // client sent it and is not forced to true as for a run.
    auto prewarm = ws::read_frame(R"({"type":"response.create","stream":false,"generate":false,"model":"m"})");
    ASSERT_TRUE(std::holds_alternative<ws::Prewarm>(prewarm));
    EXPECT_EQ(encode::compact_json(std::get<ws::Prewarm>(prewarm).request), R"({"model":"m","stream":false})");
}

TEST(ReadFrame, GenerateFalseIsAPrewarmWithoutTypeAndGenerate) {
    // The null gateway survives reading; refusing it is left to prewarm_refusal(). The member
    // order shows that "type" goes first: "gateway" moves into its place, then "model" replaces
    // "generate", giving gateway, model. Removing them the other way round would give model,
    // gateway.
    auto action = ws::read_frame(R"({"type":"response.create","generate":false,"model":"m","gateway":null})");
    ASSERT_TRUE(std::holds_alternative<ws::Prewarm>(action));
    EXPECT_EQ(encode::compact_json(std::get<ws::Prewarm>(action).request), R"({"gateway":null,"model":"m"})");
}

// ---- The prewarm answer -----------------------------------------------------------------------------

bj::object object(std::string_view text) { return bj::parse(text).as_object(); }

TEST(PrewarmRefusal, GatewayComesBeforeProbabilities) {
    struct Case {
        std::string request;
        std::string refused;  // the error code and param, or empty
    };
    // Presence decides, not the value: a null gateway, a top_logprobs of 0 and a logprobs of false
    // are each refused. "include" counts only as an array that holds the logprobs entry, at any
    // position; the same text given as a plain string is let through.
    for (const auto& [request, refused] : std::vector<Case>{
             {R"({})", ""},
             {R"({"gateway":null})", "unsupported_parameter/gateway"},
             {R"({"gateway":{},"top_logprobs":3})", "unsupported_parameter/gateway"},
             {R"({"include":["message.output_text.logprobs"]})", "invalid_request/"},
             {R"({"include":["reasoning.encrypted_content","message.output_text.logprobs"]})", "invalid_request/"},
             {R"({"include":"message.output_text.logprobs"})", ""},
             {R"({"include":["reasoning.encrypted_content"]})", ""},
             {R"({"top_logprobs":0})", "invalid_request/"},
             {R"({"logprobs":false})", "invalid_request/"},
         }) {
        auto error = ws::prewarm_refusal(object(request));
        // An error without a param ends in a bare slash, as in "invalid_request/". That keeps it
        // distinct from the empty string, which means the request was not refused.
        std::string got = error ? error->code + "/" + error->param.value_or("") : "";
        EXPECT_EQ(got, refused) << request;
    }
}

// A frame that is not valid JSON makes the parser throw, so passing through here also checks that
// each frame is a complete JSON text by itself.
std::vector<bj::value> parsed(const std::vector<std::string>& frames) {
    std::vector<bj::value> out;
    for (const auto& frame : frames) out.push_back(bj::parse(frame));
    return out;
}

TEST(PrewarmFrames, CreatedInProgressAndCompletedForThePrewarmsOwnId) {
    auto frames = parsed(ws::prewarm_frames(object(R"({"model":"gpt-test","temperature":0.5})"), 7, 1700000000));
    ASSERT_EQ(frames.size(), 3u);
    // The id is derived from the creation time and the number passed in, here 1700000000 and 7,
    // and not drawn at random. The three frames must share it so that a client can match them to
    // one response, and the number keeps the seeds of two prewarms in the same second apart.
    const std::string id = encode::stable_public_id("resp", "prewarm:1700000000:7");
    std::vector<std::string> types;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i].as_object();
        types.emplace_back(frame.at("type").as_string());
        // Numbering starts at 0 and follows the order of sending, so the completed frame carries
        // 2.
        EXPECT_EQ(frame.at("sequence_number").as_int64(), static_cast<std::int64_t>(i));
        const auto& response = frame.at("response").as_object();
        EXPECT_EQ(response.at("id").as_string(), id);
        EXPECT_EQ(response.at("model").as_string(), "gpt-test");
        EXPECT_EQ(response.at("created_at").as_int64(), 1700000000);
        EXPECT_EQ(response.at("temperature").as_double(), 0.5);
        // Nothing is generated for a prewarm, so the output stays an empty array even in the
        // completed frame.
        EXPECT_TRUE(response.at("output").as_array().empty());
    }
    EXPECT_EQ(types, (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
    EXPECT_EQ(frames[2].at("response").at("status").as_string(), "completed");
}

TEST(PrewarmFrames, AModelThatIsNotANonEmptyTextIsEmpty) {
    // A missing, numeric, empty or null model does not stop the prewarm. The three frames are
    // still produced, and the model is given as an empty string rather than null.
    for (std::string request : {R"({})", R"({"model":42})", R"({"model":""})", R"({"model":null})"}) {
        auto frames = parsed(ws::prewarm_frames(object(request), 0, 1));
        ASSERT_EQ(frames.size(), 3u) << request;
        EXPECT_EQ(frames[0].at("response").at("model").as_string(), "") << request;
    }
}

TEST(PrewarmFrames, AnUnreadableEnvelopeGivesTheDefaultOne) {
    // "yes" is not a boolean, and this one bad member discards the settings as a whole. The valid
    // temperature of 0.5 is lost as well and comes back as null, while parallel_tool_calls returns
    // to its default of true.
    auto frames = parsed(ws::prewarm_frames(object(R"({"temperature":0.5,"parallel_tool_calls":"yes"})"), 0, 1));
    ASSERT_EQ(frames.size(), 3u);
    const auto& response = frames[2].at("response");
    EXPECT_TRUE(response.at("temperature").is_null());
    EXPECT_EQ(response.at("parallel_tool_calls").as_bool(), true);
}

TEST(BlockData, TheBytesAfterTheFirstDataLineUpToTheClosingBlankLine) {
    struct Case {
        std::string block;
        std::optional<std::string> data;
    };
    // The search is for a line feed followed by "data: " with its space, so a block that opens
    // with the data line or writes "data:x" yields nothing. Further data lines stay in the result
    // with their prefix, unlike in EventRelay, which joins them. Empty data is a result of its own
    // and differs from no data.
    for (const auto& [block, data] : std::vector<Case>{
             {"event: a\ndata: {\"x\":1}\n\n", std::string("{\"x\":1}")},
             {"event: a\ndata: one\ndata: two\n\n", std::string("one\ndata: two")},
             {"event: a\ndata: \n\n", std::string("")},
             {"data: x\n\n", std::nullopt},  // no line feed before "data: "
             {"event: a\ndata: x\n", std::nullopt},
             {"event: a\ndata:x\n\n", std::nullopt},
             {"event: a\n\n", std::nullopt},
         }) {
        auto got = ws::block_data(block);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, data) << block;
    }
}

// ---- The forwarded headers --------------------------------------------------------------------------

TEST(ForwardedHeaders, TheHandshakeAndTheIdempotencyKeyStayBehind) {
    // The names are matched without regard to case, and both spellings of the idempotency key go.
    // Content-Length goes too, since the handshake's 0 would be wrong for a body built from a
    // later frame. The remaining headers keep their order and values.
    http::Headers upgrade{{"Host", "gw"},
                          {"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Extensions", "permessage-deflate"},
                          {"Sec-WebSocket-Protocol", "chat"},
                          {"Authorization", "Bearer k"},
                          {"Idempotency-Key", "one"},
                          {"idempotency-key", "two"},
                          {"Content-Length", "0"},
                          {"X-Client-Request-Id", "c-1"},
                          {"X-Forwarded-For", "198.51.100.7"},
                          {"User-Agent", "ua"}};
    auto forwarded = ws::forwarded_headers(upgrade);
    std::vector<std::string> names;
    for (const auto& header : forwarded) names.push_back(header.name + "=" + header.value);
    EXPECT_EQ(names, (std::vector<std::string>{"Host=gw", "Authorization=Bearer k", "X-Client-Request-Id=c-1",
                                               "X-Forwarded-For=198.51.100.7", "User-Agent=ua"}));
}

// ---- Relaying an answer -----------------------------------------------------------------------------

TEST(RelayDecisions, OnlyA2xxEventStreamIsRelayedAsEvents) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> content_type;
        bool events;
    };
    // The type is matched as a case-sensitive prefix, which is why "text/event-streamed" passes
    // and "Text/Event-Stream" does not. A control byte such as 0x01 spoils the whole value, though
    // a tab is accepted. The status must lie from 200 to 299, so 199 and 300 mark the two edges.
    for (const auto& [status, content_type, events] : std::vector<Case>{
             {200, std::string("text/event-stream; charset=utf-8"), true},
             {200, std::string("text/event-stream"), true},
             {299, std::string("text/event-streamed"), true},
             {200, std::string("Text/Event-Stream"), false},
             {200, std::string("text/event-strea"), false},
             {200, std::string("text/event-stream\x01"), false},
             {200, std::string("text/event-stream;\tcharset=utf-8"), true},
             {200, std::string("application/json"), false},
             {200, std::nullopt, false},
             {199, std::string("text/event-stream"), false},
             {300, std::string("text/event-stream"), false},
             {500, std::string("text/event-stream"), false},
         }) {
        // The view borrows the characters of the table row, which lives until the loop ends. An
        // absent header stays an empty optional and is not turned into empty text.
        std::optional<std::string_view> view;
        if (content_type) view = *content_type;
        EXPECT_EQ(ws::is_event_stream(status, view), events) << status << " " << content_type.value_or("<none>");
    }
}

TEST(RelayDecisions, RetryAfterIsCopiedOnlyWhenItIsVisibleAscii) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> text;
    };
    // Spaces and tabs are accepted along with visible characters. One DEL byte or one byte above
    // ASCII drops the whole header instead of being cut out. An empty header remains an empty
    // string, which error_frame() then writes out as such.
    for (const auto& [header, text] : std::vector<Case>{
             {std::string("7"), std::string("7")},
             {std::string(""), std::string("")},
             {std::string("Wed, 21 Oct 2015 07:28:00 GMT"), std::string("Wed, 21 Oct 2015 07:28:00 GMT")},
             {std::string("7\t"), std::string("7\t")},
             {std::string("7\x7f"), std::nullopt},
             {std::string("\xe9t\xe9"), std::nullopt},
             {std::nullopt, std::nullopt},
         }) {
        std::optional<std::string_view> view;
        if (header) view = *header;
        EXPECT_EQ(ws::retry_after_text(view), text);
    }
}

TEST(RelayDecisions, AnErrorAnswersErrorMemberOrTheInternalError) {
    const std::string internal = encode::compact_json(ws::error_object(errors::PublicError::internal()));
    struct Case {
        std::string body;
        std::string error;
    };
    // An "error" member is passed on whatever its type, and even null counts as present. The
    // internal error replaces it when the body is not JSON, is not an object or has no such
    // member, so the client gets an error value in each case.
    for (const auto& [body, error] : std::vector<Case>{
             {R"({"error":{"message":"m","type":"t","param":null,"code":"c"}})",
              R"({"message":"m","type":"t","param":null,"code":"c"})"},
             {R"({"error":"text"})", R"("text")"},
             {R"({"error":null,"other":1})", "null"},
             {R"({"error":7})", "7"},
             {R"({"message":"no error member"})", internal},
             {R"([{"error":1}])", internal},
             {"not json", internal},
             {"", internal},
         }) {
        EXPECT_EQ(encode::compact_json(ws::answer_error_object(body)), error) << body;
    }
}

TEST(RelayDecisions, TheFourTerminalNames) {
    for (std::string name : {"response.completed", "response.failed", "response.incomplete", "error"})
        EXPECT_TRUE(ws::is_terminal_event(name)) << name;
    // The comparison is exact: a capital letter, a trailing space or one extra letter makes the
    // name an ordinary one.
    for (std::string name : {"response.created", "Response.completed", "response.completed ", "errors", ""})
        EXPECT_FALSE(ws::is_terminal_event(name)) << name;
    EXPECT_FALSE(ws::is_terminal_event(std::nullopt));
}

TEST(EventRelay, OneFramePerEventCarryingItsDataOnly) {
    ws::EventRelay relay;
    // Three blocks go in and one frame comes out: the comment line and the event without data give
    // nothing. The event name is not sent either, since the frame holds just the data.
    auto first = relay.feed("event: response.created\ndata: {\"a\":1}\n\n: keepalive\n\nevent: x\n\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<std::string>{"{\"a\":1}"}));
    // Split anywhere; two data lines joined by a line feed; "data:x" and "data: x" alike.
    auto second = relay.feed("event: two\ndata: one\nda");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    // This completes the "da" left over from the previous call, so the relay has to keep
    // unfinished bytes between calls. A block closed with CRLF line ends works like one closed
    // with plain line feeds.
    auto third = relay.feed("ta:two\n\ndata:x\n\ndata: x\r\n\r\n");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (std::vector<std::string>{"one\ntwo", "x", "x"}));
    EXPECT_FALSE(relay.terminal_seen());
}

TEST(EventRelay, AnyOfTheFourTerminalsIsSeenAndEventsAfterItStillRelayed) {
    for (std::string terminal : {"response.completed", "response.failed", "response.incomplete", "error"}) {
        ws::EventRelay relay;
        // The terminal event sets a flag and does not end the relay, so "after" still comes out of
        // the same call. Stopping is up to the caller, who can ask terminal_seen().
        auto frames = relay.feed("event: " + terminal + "\ndata: end\n\nevent: late\ndata: after\n\n");
        ASSERT_TRUE(frames);
        EXPECT_EQ(*frames, (std::vector<std::string>{"end", "after"}));
        EXPECT_TRUE(relay.terminal_seen()) << terminal;
    }
    // The flag follows the "event:" line alone. A type named inside the JSON data is not looked
    // at, so an event without a name never counts as terminal.
    ws::EventRelay unnamed;
    ASSERT_TRUE(unnamed.feed("data: {\"type\":\"response.completed\"}\n\n"));
    EXPECT_FALSE(unnamed.terminal_seen());
}

TEST(EventRelay, AnEventWithoutItsBlankLineIsNotRelayed) {
    ws::EventRelay relay;
    // One line feed ends the data line but not the event. The terminal name has already arrived,
    // yet the flag stays down, so a stream cut at this point is not taken for a finished one.
    auto frames = relay.feed("event: response.completed\ndata: end\n");
    ASSERT_TRUE(frames);
    EXPECT_TRUE(frames->empty());
    EXPECT_FALSE(relay.terminal_seen());
}

TEST(EventRelay, BytesTheDecoderRefusesAreTheRelayFailure) {
    ws::EventRelay invalid;
    auto refused = invalid.feed("event: a\ndata: \xff\n\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status_code, 500);
    EXPECT_EQ(refused.error().code, "internal_error");

    ws::EventRelay large;
    // The payload alone is as long as the budget, so the "data: " prefix takes the event past it.
    // The refusal uses the same internal error as invalid bytes and does not tell the client about
    // the size.
    auto oversized = large.feed("data: " + std::string(ws::kRelayEventBudget, 'x') + "\n\n");
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().code, "internal_error");
}

}  // namespace
}  // namespace qvn
