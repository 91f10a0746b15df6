// One attempt on one rung, driven end to end: a scripted provider client, a scripted control
// plane behind a real bridge and a real attempt guard.
#include "waterfall/ladder/attempt.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "replay/replay_repair.hpp"
#include "support/fake_provider.hpp"
#include "unit/waterfall/relay_test_support.hpp"
#include "unit/waterfall/settling_support.hpp"
#include "waterfall/ladder/logprob_refusals.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qvn::waterfall::attempt {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using E = events::Event;
using test::FakeAnswer;
using test::FakeProvider;
using testing::Reply;
using Chunks = std::vector<test::fake_provider::Chunk>;

const std::string kUrl = "https://api.example.test/v1/chat/completions";
const std::string kGeminiUrl =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse";

// Rungs get distinct deployment ids so that the process-wide refusal set never links two tests.
std::string fresh_deployment() {
    static std::atomic<int> next{0};
    return "dep-attempt-" + std::to_string(next++);
}

wire::DeploymentWire make_rung() {
    wire::DeploymentWire r;
    r.provider = "fireworks";
    r.deployment_id = fresh_deployment();
    r.dialect = "openai_compatible";
    r.url = kUrl;
    r.headers = {{"Authorization", "Bearer k"}};
    r.model_id = "model-a";
    r.timeout_seconds = 30;
    r.upstream_payload = bj::object{{"model", "model-a"}, {"stream", true}};
    r.idempotency_key = "idem-1";
    return r;
}

// --- provider stream pieces (OpenAI-compatible chunks) ------------------------------------

std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }
std::string delta(const std::string& inner) { return sse(R"({"choices":[{"index":0,"delta":)" + inner + "}]}"); }
std::string text(const std::string& t) { return delta(R"({"content":")" + t + R"("})"); }
std::string refusal(const std::string& t) { return delta(R"({"refusal":")" + t + R"("})"); }
std::string reasoning(const std::string& t) { return delta(R"({"reasoning_content":")" + t + R"("})"); }
std::string finish(const std::string& reason = "stop") {
    return sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + reason + R"("}]})");
}
std::string usage(int input, int output, int reasoning_tokens = 0) {
    return sse(R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(input) + R"(,"completion_tokens":)" +
               std::to_string(output) + R"(,"completion_tokens_details":{"reasoning_tokens":)" +
               std::to_string(reasoning_tokens) + "}}}");
}
const std::string kDone = sse("[DONE]");

// A Responses text delta.
std::string responses_text(const std::string& t) {
    return sse(R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_2","content_index":0,)"
               R"("delta":")" + t + R"("})");
}

FakeAnswer stream(std::vector<std::string> pieces) {
    Chunks chunks;
    for (auto& piece : pieces) chunks.push_back({std::move(piece)});
    return FakeAnswer::respond(200, {{"content-type", "text/event-stream"}}, std::move(chunks));
}

FakeAnswer error_answer(std::uint16_t status, std::string body) {
    return FakeAnswer::respond(status, {{"content-type", "application/json"}}, Chunks{{std::move(body)}});
}

// --- the world of one attempt -------------------------------------------------------------

struct World {
    testing::Harness harness;
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::vector<wire::DeploymentWire> route{make_rung()};
    std::optional<bj::value> slot;
    std::vector<tool_search::ToolSearchRound> rounds;

    World() {
        auto& c = harness.context;
        c.upstream_client = provider;
        c.request_deadline = rt::Clock::now() + 60s;
        c.first_byte_timeout = 30s;
        c.first_token_timeout = 30s;
        c.route = route;
        harness.accept_settlements();
    }
    AttemptContext& context() { return harness.context; }
    settlement::AttemptGuard& guard() { return *harness.guard; }
    wire::DeploymentWire& rung() { return route.front(); }

    AttemptOutcome run(std::size_t depth = 0, bool reasoning_repair = false) {
        harness.context.route = route;
        auto outcome = harness.plane.runtime.block_on(
            run_attempt(harness.context, *harness.guard, route.at(depth), slot, depth, rounds, reasoning_repair));
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
        if (!outcome) return Internal{};
        return std::move(*outcome);
    }

    std::vector<test::RecordedRequest> requests() const { return provider->requests(); }
    std::vector<std::string> methods() const { return harness.methods(); }
};

std::vector<std::string> views(const std::vector<E>& list) { return testing::views(list); }
std::string view(const E& event) { return encode::compact_json(events::simplified_event(event)); }

const CommittedAttempt& committed(const AttemptOutcome& outcome) {
    static const CommittedAttempt none;
    const auto* c = std::get_if<std::unique_ptr<CommittedAttempt>>(&outcome);
    EXPECT_TRUE(c != nullptr) << "outcome #" << outcome.index();
    return c ? **c : none;
}

const Failed& failed(const AttemptOutcome& outcome) {
    static const Failed none;
    const auto* f = std::get_if<Failed>(&outcome);
    EXPECT_TRUE(f != nullptr) << "outcome #" << outcome.index();
    if (f == nullptr) {
        if (const auto* c = std::get_if<std::unique_ptr<CommittedAttempt>>(&outcome)) {
            for (const auto& line : views((*c)->prefix)) ADD_FAILURE() << "committed with " << line;
        }
    }
    return f ? *f : none;
}

// "class: message" and the two retry flags.
std::string failure_line(const errors::Failure& f) {
    return testing::describe(f) + (f.retryable_same_deployment ? " retry" : "") +
           (f.failover_eligible ? " failover" : "");
}

std::string header(const test::RecordedRequest& request, std::string_view name) {
    const auto* h = request.header(name);
    return h ? h->value : "<none>";
}

// --- before the open ----------------------------------------------------------------------

TEST(AttemptDispatch, AnUnknownDialectFailsWithoutAnyCall) {
    World world;
    world.rung().dialect = "openai";
    world.rung().upstream_body = "{}";  // would be signed otherwise
    const auto outcome = world.run();
    const auto& f = failed(outcome);
    EXPECT_EQ(failure_line(f.failure), "internal: gateway engine does not support the resolved provider dialect");
    EXPECT_FALSE(f.failure.customer_owned || f.failure.decision_provider_rejected);
    EXPECT_FALSE(f.opened || f.repaired || f.refusal_failover);
    EXPECT_FALSE(f.usage);
    EXPECT_TRUE(f.events.empty());
    EXPECT_TRUE(world.methods().empty());
    EXPECT_TRUE(world.requests().empty());
    EXPECT_FALSE(world.guard().dispatched());
}

TEST(AttemptDispatch, ARawBodyGoesSignedAndWithoutAContentTypeOfItsOwn) {
    World world;
    world.rung().upstream_body = R"({"raw":true})";
    world.rung().headers = {{"Authorization", "old"}, {"x-keep", "1"}};
    world.harness.plane.control->script(
        "sign_dispatch", Reply::text(R"({"headers":{"Authorization":"signed"},"ignored":{"x":1}})"));
    world.provider->then(stream({text("Hi")}));
    const auto outcome = world.run();
    EXPECT_EQ(views(committed(outcome).prefix), std::vector<std::string>{view(E::TextDelta{"Hi"})});
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"raw":true})");
    EXPECT_EQ(requests[0].content_type, std::nullopt);
    EXPECT_EQ(header(requests[0], "Authorization"), "signed");
    EXPECT_EQ(header(requests[0], "x-keep"), "1");
    EXPECT_EQ(header(requests[0], "Idempotency-Key"), "idem-1");
    const auto calls = world.harness.arguments_of("sign_dispatch");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], R"({"request_id":"req_1","url":")" + kUrl + R"(","body":"{\"raw\":true}"})");
}

TEST(AttemptDispatch, AnUnusableSignatureFailsBeforeTheProviderIsAsked) {
    for (const auto& reply : {Reply::text(R"({"headers":{"Authorization":1}})"), Reply::text("nope"),
                              Reply::error(errors::PublicError::internal())}) {
        World world;
        world.rung().upstream_body = "{}";
        world.harness.plane.control->script("sign_dispatch", reply);
        const auto outcome = world.run();
        const auto& f = failed(outcome);
        EXPECT_EQ(failure_line(f.failure), "provider_authentication: provider dispatch signing failed");
        EXPECT_FALSE(f.opened);
        EXPECT_TRUE(world.requests().empty());
        EXPECT_FALSE(world.guard().dispatched());
    }
}

TEST(AttemptDeadlines, BasePlusRateTimesTokensCappedBeforeTheFirstByte) {
    const auto now = rt::Clock::now();
    AttemptContext context;
    context.first_byte_timeout = 10s;
    context.first_token_timeout = 20s;
    context.first_byte_seconds_per_million_input_tokens = 4;
    context.estimated_input_tokens = 500'000;
    auto rung = make_rung();
    struct Case {
        const char* what;
        std::optional<double> byte_base, rate, token_base;
        double tokens;
        std::optional<rt::Duration> cap;
        rt::Duration first_byte, first_token;
    };
    const std::vector<Case> cases = {
        {"the rung's own values", 2.0, 240.0, std::nullopt, 500'000, std::nullopt, 122s, 140s},
        {"capped", 2.0, 240.0, std::nullopt, 500'000, 100s, 100s, 100s},
        {"a cap later than both", 2.0, 240.0, 5.0, 500'000, 200s, 122s, 125s},
        {"the context's values", std::nullopt, std::nullopt, std::nullopt, 500'000, std::nullopt, 12s, 22s},
        {"a negative estimate counts as none", 2.0, 240.0, std::nullopt, -7, std::nullopt, 2s, 20s},
        {"never below one millisecond", -5.0, 0.0, -1.0, 0, std::nullopt, 1ms, 1ms},
        {"not a number takes the floor", std::nan(""), 0.0, std::nullopt, 0, std::nullopt, 1ms, 20s},
    };
    for (const auto& c : cases) {
        rung.time_to_first_byte_base_seconds = c.byte_base;
        rung.time_to_first_byte_seconds_per_million_input_tokens = c.rate;
        rung.time_to_first_token_base_seconds = c.token_base;
        context.estimated_input_tokens = c.tokens;
        context.pre_first_byte_deadline = c.cap ? std::optional(now + *c.cap) : std::nullopt;
        const auto d = attempt_deadlines(context, rung, now);
        EXPECT_EQ(d.first_byte - now, c.first_byte) << c.what;
        EXPECT_EQ(d.first_token - now, c.first_token) << c.what;
    }
}

TEST(AttemptDeadlines, TheProviderGetsTheEarlierOfRequestAndFirstByteDeadline) {
    World world;
    // The context's own clock, held still.
    auto clock = std::make_shared<relay::testing::ManualClock>();
    world.context().clock = clock;
    world.context().request_deadline = clock->now() + 60s;
    world.rung().time_to_first_byte_base_seconds = 2;
    world.rung().time_to_first_byte_seconds_per_million_input_tokens = 240;
    world.context().estimated_input_tokens = 500'000;  // 122 s: the request deadline is earlier
    world.provider->then(FakeAnswer::refused());
    const auto before = rt::Clock::now();
    (void)world.run();
    const auto after = rt::Clock::now();
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(requests[0].head_deadline, before + 60s);
    EXPECT_LE(requests[0].head_deadline, after + 60s);
}

TEST(AttemptDeadlines, TheRelayWaitsForTheFirstTokenOnTheContextsClock) {
    World world;
    auto clock = std::make_shared<relay::testing::ManualClock>();
    world.context().clock = clock;
    world.context().request_deadline = clock->now() + 600s;
    world.context().first_token_timeout = 20s;
    world.rung().time_to_first_token_base_seconds = 5;
    // The first chunk would come an hour later by the steady clock.
    world.provider->then(FakeAnswer::respond(200, {}, Chunks{{text("late"), std::chrono::hours(1)}}));
    auto running = boost::asio::co_spawn(
        world.harness.plane.runtime.executor(),
        run_attempt(world.context(), world.guard(), world.rung(), world.slot, 0, world.rounds, false),
        boost::asio::use_future);
    // The relay waits on an alarm of the context's clock; moving that clock ends the wait.
    ASSERT_TRUE(test::eventually([&] { return clock->alarms() > 0; }));
    clock->advance(4s);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    clock->advance(1s);
    const auto outcome = running.get();
    const auto& f = failed(outcome);
    EXPECT_EQ(failure_line(f.failure), "timeout: provider did not send the first token in time failover");
    EXPECT_TRUE(f.opened);
}

// --- the open -----------------------------------------------------------------------------

TEST(AttemptOpen, DispatchedOnlyWhenTheRequestMayHaveLeft) {
    struct Case {
        const char* what;
        FakeAnswer answer;
        errors::FailureClass failure_class;
        bool dispatched;
    };
    using errors::FailureClass;
    const std::vector<Case> cases = {
        {"refused by the egress rule", FakeAnswer::refused(), FailureClass::transport, false},
        {"no connection", FakeAnswer::transport(test::fake_provider::connect_failure()), FailureClass::transport,
         false},
        {"no head in time", FakeAnswer::head_timeout(), FailureClass::timeout, true},
        {"an error status", error_answer(500, "{}"), FailureClass::provider_internal, true},
    };
    for (const auto& c : cases) {
        World world;
        world.context().first_byte_timeout = 50ms;
        world.provider->then(c.answer);
        const auto outcome = world.run();
        const auto& f = failed(outcome);
        EXPECT_EQ(f.failure.failure_class, c.failure_class) << c.what;
        EXPECT_FALSE(f.opened) << c.what;
        EXPECT_EQ(world.guard().dispatched(), c.dispatched) << c.what;
        EXPECT_FALSE(world.guard().opened()) << c.what;
    }
}

TEST(AttemptOpen, CustomerManagedBillingNamesTheCustomersCredential) {
    World world;
    world.rung().billing_customer_managed = true;
    world.provider->then(error_answer(401, R"({"error":{"message":"bad key"}})"));
    const auto outcome = world.run();
    const auto& f = failed(outcome);
    EXPECT_EQ(f.failure.failure_class, errors::FailureClass::provider_authentication);
    EXPECT_EQ(f.failure.safe_message,
              "your connected fireworks credential was rejected by the provider; update the key on this "
              "organization's fireworks provider connection and resend");
    EXPECT_TRUE(f.failure.customer_owned);
    EXPECT_FALSE(f.opened);
    EXPECT_FALSE(f.refusal_failover);
}

TEST(AttemptOpen, AnOpenedStreamSetsTheGuardsFlagsAndRateLimitHeaders) {
    World world;
    world.provider->then(FakeAnswer::respond(
        200, {{"content-type", "text/event-stream"}, {"x-ratelimit-remaining-requests", "99"}}, Chunks{{text("Hi")}}));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    EXPECT_TRUE(c.relay);
    EXPECT_TRUE(world.guard().opened());
    EXPECT_TRUE(world.guard().dispatched());
    ASSERT_TRUE(world.guard().rate_limit_headers());
    EXPECT_EQ(encode::compact_json(*world.guard().rate_limit_headers()), R"({"x-ratelimit-remaining-requests":"99"})");
    EXPECT_EQ(c.idle_timeout, 30s);
    EXPECT_EQ(c.depth, 0u);
    EXPECT_FALSE(c.refusal || c.repaired || c.search_pending);
}

TEST(AttemptOpen, AnEncryptedReasoningRefusalAsksForARepairedRetry) {
    World world;
    auto& rung = world.rung();
    rung.dialect = "openai_responses";
    rung.upstream_payload = *json::parse(
        R"({"model":"m","input":[{"type":"reasoning","id":"rs_1","encrypted_content":"gAAA"},)"
        R"({"type":"message","role":"assistant","id":"msg_1","content":"x"},)"
        R"({"type":"message","role":"user","content":"q"}]})");
    world.provider->then(error_answer(400, R"({"error":{"code":"invalid_encrypted_content","message":"x"}})"));
    const auto outcome = world.run();
    const auto* retry = std::get_if<RepairRetry>(&outcome);
    ASSERT_TRUE(retry != nullptr) << outcome.index();
    EXPECT_EQ(retry->failure.failure_class, errors::FailureClass::invalid_request);
    EXPECT_FALSE(retry->usage);
    ASSERT_TRUE(world.slot);
    EXPECT_EQ(encode::compact_json(*world.slot),
              R"({"model":"m","input":[{"type":"message","role":"assistant","content":"x"},)"
              R"({"type":"message","role":"user","content":"q"}]})");

    // The retry sends the repaired payload; the attempt then counts as repaired.
    world.provider->then(stream({responses_text("Hi")}));
    const auto again = world.run(0, true);
    const auto& c = committed(again);
    EXPECT_TRUE(c.repaired);
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, encode::compact_json(*world.slot));
}

TEST(AttemptOpen, RememberedEncryptedReasoningIsStrippedBeforeSending) {
    World world;
    auto& rung = world.rung();
    rung.dialect = "openai_responses";
    rung.upstream_payload = *json::parse(
        R"({"input":[{"type":"reasoning","id":"rs_1","encrypted_content":"remembered-blob"},)"
        R"({"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{}"}]})");
    world.context().repair_scope = "scope-" + rung.deployment_id;
    replay_repair::MEMORY.remember({replay_repair::payload_digest(*world.context().repair_scope, "remembered-blob")},
                                   world.context().now());
    world.provider->then(stream({responses_text("Hi")}));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    EXPECT_TRUE(c.repaired);
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})");
    ASSERT_TRUE(world.slot);
}

// --- log-probability injection ------------------------------------------------------------

void capture_logprobs(World& world) {
    world.context().logprob_capture = true;
    world.rung().capture_logprobs = true;
}

TEST(AttemptLogprobs, InjectedWhenCapturedAndTheClientAskedForNone) {
    World world;
    capture_logprobs(world);
    world.provider->then(stream({text("Hi")}));
    {
        const auto outcome = world.run();
        (void)committed(outcome);
    }
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"model":"model-a","stream":true,"logprobs":true})");
    EXPECT_EQ(header(requests[0], "Idempotency-Key"), "idem-1.logprobs");
}

TEST(AttemptLogprobs, TheCommittedRelayHoldsTheInjectedLogprobsForCapture) {
    struct Case {
        const char* what;
        bool capture;
        std::size_t held;
        bool truncated;
    };
    const std::string spelled = sse(R"({"choices":[{"index":0,"delta":{"content":"Hi"},"logprobs":{"content":[)"
                                    R"({"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}]}}]})");
    for (const auto& c : std::vector<Case>{{"injected", true, 1, false}, {"not injected", false, 0, false}}) {
        World world;
        if (c.capture) capture_logprobs(world);
        world.provider->then(stream({spelled}));
        const auto outcome = world.run();
        const auto& committed_attempt = committed(outcome);
        ASSERT_TRUE(committed_attempt.relay) << c.what;
        EXPECT_EQ(committed_attempt.relay->logprobs_injected(), c.capture) << c.what;
        // Kept aside for the winner's observer, never handed to the client as events.
        EXPECT_EQ(committed_attempt.relay->held_logprobs().deltas.size(), c.held) << c.what;
        EXPECT_EQ(committed_attempt.relay->held_logprobs().truncated, c.truncated) << c.what;
        EXPECT_EQ(views(committed_attempt.prefix), std::vector<std::string>{view(E::TextDelta{"Hi"})}) << c.what;
    }
}

TEST(AttemptLogprobs, NotInjectedWhereTheRulesSayNo) {
    struct Case {
        const char* what;
        std::function<void(World&)> edit;
        std::string body;
    };
    const std::string plain = R"({"model":"model-a","stream":true})";
    const std::vector<Case> cases = {
        {"the client asked for top_logprobs",
         [](World& w) { w.rung().upstream_payload.as_object()["top_logprobs"] = 2; },
         R"({"model":"model-a","stream":true,"top_logprobs":2})"},
        {"the client asked for logprobs",
         [](World& w) { w.rung().upstream_payload.as_object()["logprobs"] = false; },
         R"({"model":"model-a","stream":true,"logprobs":false})"},
        {"capture is off for the request", [](World& w) { w.context().logprob_capture = false; }, plain},
        {"the rung does not capture", [](World& w) { w.rung().capture_logprobs = false; }, plain},
        {"customer billing", [](World& w) { w.rung().billing_customer_managed = true; }, plain},
        {"the rung refused before",
         [](World& w) { capture::logprobs::record_refused(capture::logprobs::rung_key(w.rung())); }, plain},
    };
    for (const auto& c : cases) {
        World world;
        capture_logprobs(world);
        c.edit(world);
        world.provider->then(stream({text("Hi")}));
        {
            const auto outcome = world.run();
            (void)committed(outcome);
        }
        auto requests = world.requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].body, c.body) << c.what;
        EXPECT_EQ(header(requests[0], "Idempotency-Key"), "idem-1") << c.what;
    }
}

TEST(AttemptLogprobs, RefusedAtTheOpenTheRungIsAskedAgainWithoutThem) {
    World world;
    capture_logprobs(world);
    world.provider->then(error_answer(
        400, R"({"error":{"message":"logprobs is not supported","type":"invalid_request_error","param":"logprobs"}})"));
    world.provider->then(stream({text("Hi")}));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    EXPECT_EQ(views(c.prefix), std::vector<std::string>{view(E::TextDelta{"Hi"})});
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header(requests[0], "Idempotency-Key"), "idem-1.logprobs");
    EXPECT_EQ(header(requests[1], "Idempotency-Key"), "idem-1");
    EXPECT_EQ(requests[1].body, R"({"model":"model-a","stream":true})");
    // The answer without them recorded the rung: the next attempt does not add them.
    EXPECT_TRUE(capture::logprobs::refused(capture::logprobs::rung_key(world.rung())));
    world.provider->then(stream({text("Hi")}));
    {
        const auto outcome = world.run();
        (void)committed(outcome);
    }
    EXPECT_EQ(world.requests().back().body, R"({"model":"model-a","stream":true})");
}

TEST(AttemptLogprobs, ASecondRefusalIsHandledLikeAnyOpenFailure) {
    World world;
    capture_logprobs(world);
    world.provider->then(error_answer(
        400, R"({"error":{"message":"logprobs is not supported","type":"invalid_request_error","param":"logprobs"}})"));
    const auto outcome = world.run();
    const auto& f = failed(outcome);
    EXPECT_EQ(f.failure.failure_class, errors::FailureClass::invalid_request);
    EXPECT_EQ(world.requests().size(), 2u);
    // No event came: nothing was learnt about the rung.
    EXPECT_FALSE(capture::logprobs::refused(capture::logprobs::rung_key(world.rung())));
}

TEST(AttemptLogprobs, RefusedInTheStreamBeforeAnyOutputTheRungIsAskedAgain) {
    World world;
    capture_logprobs(world);
    world.provider->then(FakeAnswer::respond(
        200, {{"x-ratelimit-remaining-requests", "5"}},
        Chunks{{sse(R"({"error":{"message":"logprobs unsupported","type":"invalid_request_error"}})")}}));
    world.provider->then(stream({text("Hi")}));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    EXPECT_EQ(views(c.prefix), std::vector<std::string>{view(E::TextDelta{"Hi"})});
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header(requests[1], "Idempotency-Key"), "idem-1");
    EXPECT_TRUE(capture::logprobs::refused(capture::logprobs::rung_key(world.rung())));
    // The second response's headers are the ones kept.
    EXPECT_FALSE(world.guard().rate_limit_headers());
}

TEST(AttemptLogprobs, AFailureAfterOutputIsNotARefusalOfTheParameter) {
    World world;
    capture_logprobs(world);
    world.context().refusal_failover = true;
    world.provider->then(stream({refusal("no"), sse(R"({"error":{"message":"bad","type":"invalid_request_error"}})")}));
    const auto outcome = world.run();
    const auto& f = failed(outcome);
    EXPECT_EQ(f.failure.failure_class, errors::FailureClass::invalid_request);
    EXPECT_EQ(world.requests().size(), 1u);
    // The refusal text is kept for the answer, followed by the failure.
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(view(f.events[0]), view(E::RefusalDelta{"no"}));
    EXPECT_TRUE(f.events[1].is<E::Failed>());
    EXPECT_FALSE(f.refusal_failover);
    EXPECT_TRUE(f.opened);
}

// --- reading to the commit ----------------------------------------------------------------

TEST(AttemptCommit, TheFirstTextCommitsWithHeldReasoningAndWithheldEventsFirst) {
    World world;
    world.context().refusal_failover = true;
    world.provider->then(stream({usage(5, 0), reasoning("think "), reasoning("more"), refusal("No"), text("Hi"),
                                 text(" there"), finish(), kDone}));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    EXPECT_EQ(views(c.prefix), (std::vector<std::string>{view(E::ReasoningTextDelta{"think more"}),
                                                         view(E::RefusalDelta{"No"}), view(E::TextDelta{"Hi"})}));
    EXPECT_TRUE(c.refusal);
    // No usage is released before a committing event that is no terminal.
    // The relay goes on where the prefix ended.
    auto next = world.harness.plane.runtime.block_on(
        c.relay->next_event(world.context().request_deadline, c.idle_timeout, world.guard().started()));
    ASSERT_TRUE(next && *next && **next);
    EXPECT_EQ(view(***next), view(E::TextDelta{" there"}));
    EXPECT_TRUE(world.guard().first_token_at());
}

TEST(AttemptCommit, WithoutRefusalFailoverRefusalTextCommitsAtOnce) {
    World world;
    world.provider->then(stream({refusal("No"), finish(), kDone}));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    EXPECT_EQ(views(c.prefix), std::vector<std::string>{view(E::RefusalDelta{"No"})});
    EXPECT_TRUE(c.refusal);
}

// Refusal evidence without text: a Chat log-probability delta with refusal tokens only.
std::string refusal_logprobs() {
    return sse(R"({"choices":[{"index":0,"delta":{},"logprobs":{"content":null,)"
               R"("refusal":[{"token":"No","logprob":-0.1,"bytes":null,"top_logprobs":[]}]}}]})");
}

TEST(AttemptCommit, WithheldRefusalThenCompletedFailsAsARefusal) {
    struct Case {
        const char* what;
        bool context_failover;
        bool later_rung_admits;
    };
    for (const auto& c : std::vector<Case>{{"the admission's failover", true, false},
                                           {"a later rung admits refusals", false, true}}) {
        World world;
        world.context().refusal_failover = c.context_failover;
        world.context().chat_probabilities = true;
        world.rung().upstream_payload.as_object()["logprobs"] = true;
        if (c.later_rung_admits) {
            auto next = make_rung();
            next.failover_only_on = std::vector<std::string>{"refusal"};
            world.route.push_back(next);
        }
        world.provider->then(stream({refusal_logprobs(), refusal_logprobs(), finish(), usage(5, 2), kDone}));
        const auto outcome = world.run();
        const auto& f = failed(outcome);
        EXPECT_EQ(failure_line(f.failure), "refusal: provider refused the request") << c.what;
        EXPECT_FALSE(f.failure.refusal_reason) << c.what;
        EXPECT_EQ(f.refusal_failover, c.context_failover) << c.what;
        EXPECT_TRUE(f.opened) << c.what;
        EXPECT_TRUE(f.events.empty()) << c.what;
        EXPECT_TRUE(world.harness.settlements().empty()) << c.what;
    }
}

TEST(AttemptCommit, WithheldRefusalTextThenTheProvidersRefusal) {
    for (bool context_failover : {true, false}) {
        World world;
        world.context().refusal_failover = context_failover;
        if (!context_failover) {
            auto next = make_rung();
            next.failover_only_on = std::vector<std::string>{"refusal"};
            world.route.push_back(next);
        }
        // The dialect ends a turn with refusal text as a refusal of its own.
        world.provider->then(stream({refusal("No"), refusal(" way"), finish(), kDone}));
        const auto outcome = world.run();
        const auto& f = failed(outcome);
        EXPECT_EQ(f.failure.failure_class, errors::FailureClass::refusal);
        EXPECT_EQ(f.refusal_failover, context_failover);
        EXPECT_TRUE(f.opened);
        // A refusal failure needs no refusal text of its own in the answer.
        EXPECT_TRUE(f.events.empty());
    }
}

TEST(AttemptCommit, ARungThatOnlyListsOtherFailuresDoesNotHoldRefusalsBack) {
    World world;
    auto next = make_rung();
    next.failover_only_on = std::vector<std::string>{"throttled"};
    world.route.push_back(next);
    world.provider->then(stream({refusal("No"), finish(), kDone}));
    EXPECT_EQ(views(committed(world.run()).prefix), std::vector<std::string>{view(E::RefusalDelta{"No"})});
}

TEST(AttemptCommit, TheTwoHundredFiftySeventhRefusalCommitsThemAll) {
    World world;
    world.context().refusal_failover = true;
    std::vector<std::string> pieces;
    for (int i = 0; i < 257; ++i) pieces.push_back(refusal("n"));
    world.provider->then(stream(pieces));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    EXPECT_EQ(c.prefix.size(), 257u);
    EXPECT_TRUE(c.refusal);
}

TEST(AttemptCommit, WithheldOutputOverTheBoundWithoutRefusalFails) {
    World world;
    world.context().chat_probabilities = true;
    world.rung().upstream_payload.as_object()["logprobs"] = true;
    // Log-probability deltas without tokens are kept back until something visible comes.
    std::vector<std::string> pieces;
    for (int i = 0; i < 257; ++i) {
        pieces.push_back(sse(R"({"choices":[{"index":0,"delta":{},"logprobs":{"content":[]}}]})"));
    }
    world.provider->then(stream(pieces));
    const auto outcome = world.run();
    const auto& f = failed(outcome);
    EXPECT_EQ(failure_line(f.failure),
              "malformed_response: provider output exceeded the gateway response limit failover");
    EXPECT_TRUE(f.opened);
    EXPECT_TRUE(f.events.empty());
}

TEST(AttemptCommit, HeldReasoningContentCommitsAtTheTerminalWithTheUsage) {
    World world;
    world.rung().fireworks_reasoning_route_sha256 = "route-a";
    world.provider->then(stream({reasoning("think"), finish(), usage(5, 0), kDone}));
    const auto outcome = world.run();
    const auto& c = committed(outcome);
    events::Usage u;
    u.input_tokens = 5;
    u.output_tokens = 0;
    u.reasoning_tokens = 0;
    ASSERT_EQ(c.prefix.size(), 3u);
    EXPECT_EQ(view(c.prefix[0]), view(E::ReasoningContentDelta{"route-a", "think"}));
    EXPECT_TRUE(c.prefix[1].is<E::Usage>());
    EXPECT_TRUE(c.prefix[2].is<E::Completed>());
}

TEST(AttemptCommit, ExposedReasoningContentCommitsAtOnce) {
    World world;
    world.rung().fireworks_reasoning_route_sha256 = "route-a";
    world.rung().reasoning_output_exposed = true;
    world.provider->then(stream({reasoning("think"), text("Hi")}));
    EXPECT_EQ(views(committed(world.run()).prefix),
              std::vector<std::string>{view(E::ReasoningContentDelta{"route-a", "think"})});
}

TEST(AttemptCommit, TheStreamEndingWithoutATerminalIsMalformed) {
    World world;
    world.provider->then(stream({usage(5, 0)}));
    const auto outcome = world.run();
    const auto& f = failed(outcome);
    EXPECT_EQ(failure_line(f.failure),
              "malformed_response: provider stream ended without a terminal event retry failover");
    EXPECT_TRUE(f.opened);
    EXPECT_FALSE(f.refusal_failover);
    ASSERT_TRUE(f.usage);
    EXPECT_EQ(f.usage->input_tokens, 5u);
}

TEST(AttemptCommit, ABrokenStreamFailsWithTheRelaysFailure) {
    World world;
    world.provider->then(stream({usage(5, 0)}).cut_with(test::fake_provider::body_cut()));
    const auto outcome = world.run();
    const auto& f = failed(outcome);
    EXPECT_EQ(failure_line(f.failure), "transport: provider transport failed; retry the request retry failover");
    EXPECT_TRUE(f.opened);
    EXPECT_TRUE(f.usage);
}

// --- answers without output ---------------------------------------------------------------

TEST(AttemptOutputLess, ACompletedTurnWithoutOutputTokensIsSettled) {
    World world;
    world.provider->then(stream({finish(), usage(5, 0), kDone}));
    const auto outcome = world.run(0);
    const auto* settled = std::get_if<SettledAttempt>(&outcome);
    ASSERT_TRUE(settled != nullptr) << outcome.index();
    ASSERT_EQ(settled->events.size(), 2u);
    EXPECT_TRUE(settled->events[0].is<E::Usage>());
    EXPECT_TRUE(settled->events[1].is<E::Completed>());
    auto settlements = world.harness.settlements();
    ASSERT_EQ(settlements.size(), 1u);
    EXPECT_EQ(settlements[0].outcome, "completed");
    EXPECT_TRUE(settlements[0].finalize);
}

TEST(AttemptOutputLess, OutputTokensWithoutVisibleOutputAreAnEmptyCompletion) {
    using Stream = std::pair<std::vector<std::string>, const char*>;
    for (const auto& [pieces, what] : std::vector<Stream>{{{finish(), usage(5, 12), kDone}, "output"},
                                                          {{finish(), usage(5, 0, 3), kDone}, "reasoning"}}) {
        World world;
        world.provider->then(stream(pieces));
        const auto outcome = world.run();
        const auto& f = failed(outcome);
        EXPECT_EQ(f.failure.failure_class, errors::FailureClass::empty_completion) << what;
        EXPECT_TRUE(f.opened) << what;
        EXPECT_TRUE(f.usage) << what;
        EXPECT_TRUE(world.harness.settlements().empty()) << what;
    }
}

TEST(AttemptOutputLess, ACompletedTurnWithoutUsage) {
    {
        World world;
        world.provider->then(stream({finish(), kDone}));
        const auto outcome = world.run();
        const auto& f = failed(outcome);
        EXPECT_EQ(f.failure.failure_class, errors::FailureClass::empty_completion);
    }
    {
        World world;
        world.context().accepts_empty_completion = true;
        world.provider->then(stream({finish(), kDone}));
        const auto outcome = world.run();
        const auto* settled = std::get_if<SettledAttempt>(&outcome);
        ASSERT_TRUE(settled != nullptr) << outcome.index();
        EXPECT_EQ(views(settled->events), std::vector<std::string>{view(E::Incomplete{})});
        auto settlements = world.harness.settlements();
        ASSERT_EQ(settlements.size(), 1u);
        EXPECT_EQ(settlements[0].outcome, "incomplete");
    }
}

// --- the explicit cache step --------------------------------------------------------------

TEST(AttemptCache, AFailedCacheStepEndsTheAttemptUnlessTheCacheIsAutomatic) {
    for (bool automatic : {false, true}) {
        World world;
        auto& rung = world.rung();
        rung.dialect = "gemini_generate_content";
        rung.url = kGeminiUrl;
        rung.explicit_cache = true;
        rung.automatic_cache = automatic;
        rung.upstream_payload = *json::parse(R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})");
        world.harness.plane.control->script("prepare_explicit_cache", Reply::text("not json"));
        world.provider->then(stream({}));
        const auto outcome = world.run();
        const auto& f = failed(outcome);
        if (automatic) {
            EXPECT_EQ(f.failure.safe_message, "provider stream ended without a terminal event");
            EXPECT_EQ(world.requests().size(), 1u);
        } else {
            EXPECT_EQ(f.failure.failure_class, errors::FailureClass::internal);
            EXPECT_TRUE(world.requests().empty());
        }
    }
}

TEST(AttemptCache, SkippedForARepairRetryAFilledSlotOrAToolSearch) {
    for (int variant = 0; variant < 3; ++variant) {
        World world;
        auto& rung = world.rung();
        rung.dialect = "gemini_generate_content";
        rung.url = kGeminiUrl;
        rung.explicit_cache = true;
        rung.upstream_payload = *json::parse(R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})");
        tool_search::ToolSearchAdmission search;
        search.tool_name = "tool_search";
        if (variant == 1) world.slot = rung.upstream_payload;
        if (variant == 2) world.context().tool_search = &search;
        world.provider->then(stream({}));
        (void)world.run(0, variant == 0);
        EXPECT_TRUE(world.methods().empty()) << variant;
    }
}

}  // namespace
}  // namespace qvn::waterfall::attempt
