// The explicit cache step of one attempt against a scripted control plane (behind a real
// bridge) and a scripted provider, with both clocks held still.
#include "waterfall/cache/google_cache.hpp"
#include "waterfall/cache/messages.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "support/fake_control_plane.hpp"
#include "support/eventually.hpp"
#include "support/fake_provider.hpp"
#include "support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace qvn {
namespace google_cache_test {

namespace gc = waterfall::attempt::google_cache;
namespace bj = boost::json;
namespace wire = waterfall::wire;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeControlPlane;
using test::FakeProvider;
using Reply = FakeControlPlane::Reply;

// The wall clock is held at 2033-05-18T03:33:20Z.
constexpr double kNow = 2e9;
// The same instant as the number 2000000060 that the replies below give as "expires_at"
// (2000000000 + 60). The step gets both forms, so the text and the number have to change together.
constexpr std::string_view kNowPlus60 = "2033-05-18T03:34:20Z";
// 2000003600 as a number, and the furthest a grant may reach: the rows in ReadyCaches accept
// exactly 3600 s ahead and turn down 3601 s.
constexpr std::string_view kNowPlus3600 = "2033-05-18T04:33:20Z";

// The rung's own URL. The step accepts it with the "alt=sse" and "key" pairs; one more pair, such
// as "&foo=1", already makes the rung ineligible.
const std::string kUrl =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse&key=AIzaK";
// Where a creation is posted. It carries the "key" pair but not "alt=sse": a row below appends
// that pair and the step then sends nothing.
const std::string kEndpoint = "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=AIzaK";
// The count keeps the deployment's "key" pair, as the creation and the renewal do.
const std::string kCountUrl = "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:countTokens?key=AIzaK";
// The resource name goes straight after the version, and "updateMask" follows the key. Requests
// are compared as whole text, so the order of the query pairs matters here.
const std::string kPatchUrl =
    "https://generativelanguage.googleapis.com/v1beta/cachedContents/c1?key=AIzaK&updateMask=expireTime";

// "cachedContent" has to equal the "resource_name" of the same reply. With the name changed to c2
// and this payload kept, the step answers with the accounting failure.
const std::string kReadyPayload = R"({"cachedContent":"cachedContents/c1","contents":[{"role":"user","parts":[{"text":"q"}]}]})";
// Its "expireTime" is the text form of the 2000000060 in create_prep. A provider reply that
// expires one second later than this is not taken as a confirmed creation.
const std::string kCreatePayload =
    R"({"model":"models/gemini-2.0-flash","systemInstruction":{"parts":[{"text":"long"}]},"contents":[],"expireTime":"2033-05-18T03:34:20Z"})";
// Names the cache that kCreatedReply says was made. A completion whose payload names c1 instead is
// refused, even though the creation itself was reported as ready.
const std::string kNewPayload = R"({"cachedContent":"cachedContents/new1","contents":[{"role":"user","parts":[{"text":"q"}]}]})";
// A reply that passes as a creation: it expires exactly when asked, and its token total of 40960
// is what the finish report repeats and what an automatic-cache rung carries as its count.
const std::string kCreatedReply =
    R"({"name":"cachedContents/new1","model":"models/gemini-2.0-flash","createTime":"2033-05-18T03:33:19Z","expireTime":"2033-05-18T03:34:20Z","usageMetadata":{"totalTokenCount":40960}})";
// A fragment without braces or a leading comma, meant to be pasted into a finish report after the
// HTTP status. The reports are compared as text, so the keys must stay in the order the step
// writes them.
const std::string kCreatedFacts =
    R"("name":"cachedContents/new1","expire_time":"2033-05-18T03:34:20Z","create_time":"2033-05-18T03:33:19Z","total_tokens":40960)";

// --- texts of the exchange ---------------------------------------------------------------

std::string grant(std::string expires_at = "2000003600", std::string_view expire_time = kNowPlus3600) {
    // The number goes in bare and the text in quotes, two forms of one instant. A test that moves
    // one has to move the other, unless it wants the mismatch: 2000003600 with 04:33:19Z is
    // refused because the two are a second apart.
    return R"({"operation_id":"op-r","expires_at":)" + expires_at + R"(,"expire_time":")" + std::string(expire_time) + "\"}";
}

// `renew` and `payload` are pasted in as raw JSON, which lets a row pass "{}" as an incomplete
// grant or "[]" as a payload of the wrong kind. `expires_at` is raw too, so "2000000005.5" arrives
// as a fractional number.
std::string ready_prep(std::string expires_at = "2000000060", std::string renew = "",
                       std::string name = "cachedContents/c1", std::string payload = kReadyPayload,
                       std::string prefix = "cachedContents/") {
    std::string text = R"({"state":"ready","resource_name":")" + name + R"(","resource_prefix":")" + prefix +
                       R"(","payload":)" + payload + R"(,"expires_at":)" + expires_at;
    // An empty string leaves the member out altogether, which is how a reply without a grant is
    // made. That differs from "{}", a grant that is there but cannot be read.
    if (!renew.empty()) text += R"(,"renew":)" + renew;
    return text + "}";
}

// `measure` is a raw tail that must bring its own leading comma, as in ,"measure_tokens":true. The
// expiry is fixed at 2000000060 to agree with the one inside kCreatePayload.
std::string create_prep(std::string measure = "", std::string url = kEndpoint, std::string operation = "op-1",
                        std::string prefix = "cachedContents/") {
    return R"({"state":"create","operation_id":")" + operation + R"(","resource_prefix":")" + prefix + R"(","url":")" +
           url + R"(","payload":)" + kCreatePayload + R"(,"expires_at":2000000060)" + measure + "}";
}

// The control plane's reply to a finish report. The rung's new payload comes from here and not
// from the provider's reply, so its name and expiry are checked again; rows vary both.
std::string completion(std::string payload = kNewPayload, std::string expires_at = "2000000060") {
    return R"({"state":"ready","payload":)" + payload + R"(,"expires_at":)" + expires_at + "}";
}
// Scripted as the finish reply where no cache is to be used; the step then answers "none" and the
// request goes on without one.
const std::string kUnavailable = R"({"state":"unavailable"})";

// The form World::calls() gives: method, a space, then the argument as JSON. The ids are the
// "req-1" passed to the step and the "dep-1" of make_rung().
const std::string kPrepareCall = R"(prepare_explicit_cache {"request_id":"req-1","deployment_id":"dep-1"})";

// The operation id is the one grant() hands out. An expiry is added only when given: the step
// sends it with "renewed" and leaves it out with "failed" and "unknown".
std::string renew_call(std::string_view outcome, std::string_view expire_time = {}) {
    std::string text = R"(renew_explicit_cache {"request_id":"req-1","deployment_id":"dep-1","operation_id":"op-r","outcome":")" +
                       std::string(outcome) + "\"";
    if (!expire_time.empty()) text += R"(,"expire_time":")" + std::string(expire_time) + "\"";
    return text + "}";
}

// `tail` holds what follows the outcome and starts with its own comma. It is empty when no HTTP
// answer came from a creation, has only the status when one came but could not be used, and has
// the status and the cache's facts for "ready".
std::string finish_call(std::string_view outcome, std::string tail = "", std::string operation = "op-1") {
    return R"(finish_explicit_cache {"request_id":"req-1","deployment_id":"dep-1","operation_id":")" + operation +
           R"(","outcome":")" + std::string(outcome) + "\"" + tail + "}";
}

// The limit is part of the text, so a request with the right URL but the wrong time bound fails
// the comparison too.
std::string request_line(std::string_view method, std::string_view url, std::chrono::milliseconds limit) {
    return std::string(method) + " " + std::string(url) + " +" + std::to_string(limit.count()) + "ms";
}

FakeAnswer reply(std::uint16_t status, std::string body) { return FakeAnswer::respond(status, {}, {{std::move(body)}}); }

// --- the world of one run ----------------------------------------------------------------

// Both clocks, held still unless a scripted reply moves them.
class HeldClock {
public:
    // `start_` and `monotonic_` begin equal; only the second moves. Deadlines and time limits are
    // counted from the first.
    HeldClock(rt::Instant monotonic, double wall) : start_(monotonic), monotonic_(monotonic), wall_(wall) {}
    // Needs no lock, since the value is set in the constructor and not written again.
    rt::Instant start() const { return start_; }
    // Moves both clocks by the same amount under one lock, so a deadline and a wall-clock expiry
    // come nearer together. After 60 s, a deadline 60 s after the start and an expiry of
    // 2000000060 are both reached.
    void advance(rt::Duration by) {
        std::lock_guard lock(mutex_);
        monotonic_ += by;
        wall_ += rt::to_seconds(by);
    }
    // The two functions refer back to this object, so it has to outlive whatever holds them.
    // World::run() waits until no task is in flight before it returns, and so before a test lets
    // the world go.
    gc::Clocks clocks() {
        return gc::Clocks{[this] {
                              std::lock_guard lock(mutex_);
                              return wall_;
                          },
                          [this] {
                              std::lock_guard lock(mutex_);
                              return monotonic_;
                          }};
    }

private:
    // Needed because a scripted reply can move the clocks from the thread that answers the call
    // while the step reads them on another.
    std::mutex mutex_;
    rt::Instant start_;
    rt::Instant monotonic_;
    double wall_;
};

// Builds a rung that passes the eligibility checks, by way of the wire reader and not field by
// field. The result is dereferenced unchecked, so the object below has to stay one that read_wire
// accepts.
wire::DeploymentWire make_rung() {
    bj::object o;
    o["provider"] = "google";
    o["deployment_id"] = "dep-1";
    o["dialect"] = "gemini_generate_content";
    o["url"] = kUrl;
    o["headers"] = {{"x-goog-api-key", "secret"}};
    // This bounds the creation: with 60 s left until the deadline, the POST gets 30000 ms.
    o["timeout_seconds"] = 30;
    o["idempotency_key"] = "ik-1";
    o["explicit_cache"] = true;
    // The payload without a cache. The cached one has a "cachedContent" member besides, so a rung
    // handed back unchanged would show up in the comparison.
    o["upstream_payload"] = *json::parse(R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})");
    return *wire::read_wire(o);
}

// One isolated run: a scripted host, a scripted provider, and the clocks and counter they share
// with the step. Members are destroyed in reverse order, so the runtime goes last, after the
// bridge, the provider and the clock.
struct World {
    rt::Runtime runtime{1};
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    std::shared_ptr<bridge::Bridge> bridge = *bridge::Bridge::make(plane, 2);
    FakeProvider provider;
    // Held 20 s in the past: provider time limits have then passed by the time they are waited on,
    // while the execution deadline still lies ahead.
    HeldClock clock;
    // Gates that keep a scripted reply back. They are stored here so that the destructor can open
    // them when a test ends early at a failed assertion, with the reply still held.
    std::vector<std::shared_ptr<test::Gate>> holds;
    // Counts the work a step may leave behind after its answer. The tests use it in three ways: to
    // wait for that work, to check what is counted at a given moment, and to ask for a server
    // stop.
    std::shared_ptr<rt::TaskCounter> in_flight = std::make_shared<rt::TaskCounter>();

    // With `past`, a count limited to 5 s had its limit 15 s ago in real time, while a deadline of
    // 30 s is still 10 s ahead. A scripted head time-out therefore ends at once, with no real
    // waiting. The wall clock stays at kNow either way.
    explicit World(bool past = false) : clock(rt::Clock::now() - (past ? 20s : 0s), kNow) {}
    ~World() {
        // Runs before any member is destroyed, so no reply is still held when the bridge goes
        // down.
        for (auto& held : holds) held->release();
    }

    // A pointer that shares an empty owner points at the provider without keeping it alive or
    // deleting it. This holds only while no task outlives the world, hence the wait for the
    // counter.
    gc::Services services() {
        // The provider is the world's own; the tasks a run leaves are waited for below.
        return gc::Services{std::shared_ptr<const upstream::ProviderClient>(std::shared_ptr<void>(), &provider), bridge,
                            in_flight};
    }
    // The step's answer, once the tasks it left (its reports) have ended too.
    gc::Answer run(const wire::DeploymentWire& rung, rt::Duration time_left, bool suppressed = false) {
        // The deadline is counted from the held start, not from the real time. A `time_left` of 0
        // s puts it exactly at the held present, which the step counts as passed.
        auto answer = runtime.block_on(
            gc::execute(clock.start() + time_left, rung, "req-1", services(), suppressed, clock.clocks()));
        EXPECT_TRUE(answer.has_value());
        // Waits for reports still being sent after the answer. Without this, calls() and
        // requests() could be read before the last of them had arrived.
        EXPECT_TRUE(drained());
        return std::move(*answer);
    }
    // Polls, because the counter falls on other threads. The result is false if it has not reached
    // zero by the time the helper gives up.
    bool drained() {
        return test::eventually([this] { return in_flight->value() == 0; });
    }

    // Keeps the order in which the host took the calls. Arguments are compared as text, so a
    // report with its keys in another order would fail.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& call : plane->calls()) out.push_back(call.method + " " + call.argument);
        return out;
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& request : provider.requests()) {
            // Counted from the held start, so limits come out as exact figures such as 5000 ms
            // however long the test really took. Once a test advances the clocks, the figure
            // includes that advance.
            auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(request.head_deadline - clock.start());
            // Anything that is not a PATCH is printed as a POST.
            out.push_back(request_line(request.method == upstream::engine::Method::patch ? "PATCH" : "POST", request.url,
                                       limit));
        }
        return out;
    }
};

// Reduces a failure to a text that can be compared. It is applied to both the step's failure and
// the expected one, so the tests need not repeat the messages.
std::string describe(const errors::Failure& f) {
    bj::object o;
    o["class"] = errors::failure_class_name(f.failure_class);
    o["message"] = f.safe_message;
    // Four switches folded into one: true as soon as one is set, but not which one it was.
    o["flags"] = f.retryable_same_deployment || f.failover_eligible || f.customer_owned || f.decision_provider_rejected;
    // Likewise true when at least one optional detail is filled in. It would show a provider's
    // detail leaking into a failure that should carry none.
    o["facts"] = f.rejected_parameter.has_value() || f.provider_detail.has_value() || f.retry_after_seconds.has_value() ||
                 f.refusal_reason.has_value() || f.rate_limit_headers.has_value();
    return encode::compact_json(o);
}

// An answer has two layers. An error ends the attempt; a value that is empty means going on
// without a cache; a value that holds a rung means sending that rung in place of the first.
std::string describe(const gc::Answer& answer) {
    if (!answer) return describe(answer.error());
    if (!*answer) return "none";
    const auto& rung = **answer;
    // A dash stands for no count, so that a count of 0 would still look different.
    std::string count = rung.created_cache_token_count ? std::to_string(*rung.created_cache_token_count) : "-";
    return "cached " + encode::compact_json(rung.upstream_payload) + " count=" + count;
}

// The failure for a preparation or completion that cannot be used, and for a call to the host that
// fails. It is taken from the same function the step's header offers, so a changed message needs
// no change here.
const std::string kAccounting = describe(gc::internal());
// Kept apart from the accounting failure so that a test can tell a deadline seen on the held
// clocks from a call given up halfway.
const std::string kDeadline = describe(gc::deadline_exceeded());
const std::string kNone = "none";
// The default dash suits rungs without automatic caching: even after a creation of 40960 tokens,
// they carry no count.
std::string cached(const std::string& payload, std::string count = "-") {
    return "cached " + payload + " count=" + count;
}

// --- eligibility and preparation ---------------------------------------------------------

TEST(GoogleCacheLifecycle, IneligibleRungsMakeNoCallAtAll) {
    // Each case spoils one condition of an otherwise eligible rung, so a failing case points at
    // its own check. `suppressed` stands apart because it is an argument of the step and not a
    // field of the rung.
    struct Case {
        std::string what;
        std::function<void(wire::DeploymentWire&)> edit;
        bool suppressed = false;
    };
    const std::vector<Case> cases = {
        {"explicit cache off", [](auto& r) { r.explicit_cache = false; }},
        {"another dialect", [](auto& r) { r.dialect = "openai_compatible"; }},
        {"a raw body", [](auto& r) { r.upstream_body = "{}"; }},
        {"suppressed by the attempt", [](auto&) {}, true},
        {"a loopback URL", [](auto& r) { r.url = "https://127.0.0.1:8443/v1beta/models/m:streamGenerateContent?alt=sse"; }},
        {"a local plain URL", [](auto& r) { r.url = "http://localhost:9000/v1beta/models/m:streamGenerateContent"; }},
        {"an extra query pair", [](auto& r) { r.url = kUrl + "&foo=1"; }},
        {"the non-streaming method", [](auto& r) {
             // Only the streaming method is eligible; this URL is otherwise of the accepted form.
             r.url = "https://generativelanguage.googleapis.com/v1beta/models/m:generateContent?key=K";
         }},
    };
    for (const auto& c : cases) {
        World world;
        // A usable cache is on offer, so a step that did ask the host would answer "cached" and
        // not "none".
        world.plane->script(std::string(gc::kPrepareMethod), Reply::text(ready_prep()));
        auto rung = make_rung();
        c.edit(rung);
        // Even a deadline already passed is not looked at.
        EXPECT_EQ(describe(world.run(rung, 0s, c.suppressed)), kNone) << c.what;
        // An eligible rung with the same 0 s left gives the deadline failure instead, which shows
        // that eligibility is settled before the deadline is looked at.
        EXPECT_TRUE(world.calls().empty()) << c.what;
        EXPECT_TRUE(world.requests().empty()) << c.what;
    }
}

// Splits the host's replies in two: a well-formed "disabled" or "unavailable" lets the request go
// on without a cache, while a reply that cannot be read exactly ends in the accounting failure.
// Extra text, a repeated key or an incomplete grant is enough for that.
TEST(GoogleCacheLifecycle, PreparationAnswers) {
    struct Case {
        std::string what;
        std::optional<Reply> prepare;  // none: the host raises
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"disabled", Reply::text(R"({"state":"disabled"})"), kNone},
        {"unavailable", Reply::text(R"({"resource_name":"x","state":"unavailable"})"), kNone},
        {"not JSON", Reply::text("disabled"), kAccounting},
        {"text after the value", Reply::text(R"({"state":"disabled"} {})"), kAccounting},
        {"state missing", Reply::text(R"({"resource_name":"x"})"), kAccounting},
        {"state unknown", Reply::text(R"({"state":"warming"})"), kAccounting},
        {"state twice", Reply::text(R"({"state":"disabled","state":"disabled"})"), kAccounting},
        {"ready without payload", Reply::text(R"({"state":"ready","resource_name":"cachedContents/c1","resource_prefix":"cachedContents/","expires_at":2000000060})"),
         kAccounting},
        {"an empty grant", Reply::text(ready_prep("2000000060", "{}")), kAccounting},
        {"the host's public error", Reply::error(errors::PublicError::internal()), kAccounting},
        {"the host raises", std::nullopt, kAccounting},
    };
    for (const auto& c : cases) {
        World world;
        // With nothing scripted for the method the fake host raises, which is the last case.
        if (c.prepare) world.plane->script(std::string(gc::kPrepareMethod), *c.prepare);
        EXPECT_EQ(describe(world.run(make_rung(), 60s)), c.answer) << c.what;
        // Exactly one call, also where the host raises or returns an error: a preparation is not
        // tried again, unlike the finish and renewal reports, which get four tries.
        EXPECT_EQ(world.calls(), std::vector<std::string>{kPrepareCall}) << c.what;
        EXPECT_TRUE(world.requests().empty()) << c.what;
    }
}

// --- the lifecycle table -----------------------------------------------------------------

struct Row {
    // The rows name their fields as they fill them, and C++ requires those names in the order of
    // declaration. Moving a field here means reordering the rows that use it.
    std::string what;
    std::string prepare;
    // Taken one after another, so a measured creation lists the count's answer first and the
    // creation's second.
    std::vector<FakeAnswer> provider = {};
    std::optional<std::string> finish = std::nullopt;  // none: the host raises
    std::string answer;
    std::vector<std::string> calls = {};  // after the prepare call
    // In the order sent, with the limit of each. An empty list states that the provider must not
    // be contacted.
    std::vector<std::string> requests = {};
    // The time until the execution deadline, counted from the held start. The limits of the PATCH,
    // the count and the creation shrink with it.
    rt::Duration time_left = 60s;
    // Decides whether the rung handed back carries the token count of a cache just created.
    bool automatic_cache = false;
    // The rung's own time-out, which bounds the creation. At 0 no creation is sent, and the
    // outcome is reported as unknown.
    double timeout_seconds = 30;
    bool past = false;
};

// Plays each row in a world of its own, so neither scripts nor clock movements carry over, then
// compares the answer, the calls to the host and the requests to the provider.
void run_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        World world(row.past);
        world.plane->script(std::string(gc::kPrepareMethod), Reply::text(row.prepare));
        // Scripted for every row, since it does no harm where no grant was given: a renewal report
        // that was not expected shows up in the comparison of calls.
        world.plane->script(std::string(gc::kRenewMethod), Reply::text("null"));
        // Left unscripted, a finish report makes the host raise. Rows that expect no finish call
        // leave it empty as well, and their list of calls proves that none was made.
        if (row.finish) world.plane->script(std::string(gc::kFinishMethod), Reply::text(*row.finish));
        for (const auto& answer : row.provider) world.provider.then(answer);
        auto rung = make_rung();
        rung.automatic_cache = row.automatic_cache;
        rung.timeout_seconds = row.timeout_seconds;

        EXPECT_EQ(describe(world.run(rung, row.time_left)), row.answer) << row.what;
        std::vector<std::string> calls = {kPrepareCall};
        calls.insert(calls.end(), row.calls.begin(), row.calls.end());
        EXPECT_EQ(world.calls(), calls) << row.what;
        EXPECT_EQ(world.requests(), row.requests) << row.what;
        // Each response body the provider handed out was let go, also for answers the step turned
        // down by their status alone.
        EXPECT_EQ(world.provider.bodies_made(), world.provider.bodies_dropped()) << row.what;
    }
}

// A prepared cache is used only if enough of its life is left: 5.5 s is accepted and 4 s is not. A
// grant allows one renewal by PATCH, and once the preparation is accepted the grant gets a report
// whether or not the PATCH was sent. A renewal that does not succeed costs nothing while the old
// expiry is still far enough off.
TEST(GoogleCacheLifecycle, ReadyCaches) {
    // The PATCH gets at most 2 s and has to leave 2 s of the deadline. With 60 s left the limit is
    // 2000 ms, with 3.5 s it is 1500 ms, with 2.1 s it is 100 ms, and with 2 s nothing is sent.
    const std::string patch = request_line("PATCH", kPatchUrl, 2000ms);
    // The outcome tells what may have happened at the provider. "failed" covers a 404, a refusal
    // by egress and a PATCH that was not sent; "unknown" covers a 503, a time-out and a 200 whose
    // expiry is no later than the old one. "renewed" repeats the provider's own text of the
    // expiry, fraction digits included.
    run_rows({
        {.what = "ready without a grant", .prepare = ready_prep(), .answer = cached(kReadyPayload)},
        {.what = "expiring in 5.5 s", .prepare = ready_prep("2000000005.5"),
         .answer = cached(kReadyPayload)},
        {.what = "expiring in 4 s", .prepare = ready_prep("2000000004"), .answer = kNone},
        {.what = "expiring in 4 s with a grant", .prepare = ready_prep("2000000004", grant()), .answer = kNone,
         .calls = {renew_call("failed")}},
        {.what = "renewed", .prepare = ready_prep("2000000060", grant()),
         .provider = {reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T04:00:00.5Z"})")},
         .answer = cached(kReadyPayload), .calls = {renew_call("renewed", "2033-05-18T04:00:00.5Z")}, .requests = {patch}},
        {.what = "renewal refused with 404", .prepare = ready_prep("2000000060", grant()),
         .provider = {reply(404, R"({"error":{"code":404}})")}, .answer = cached(kReadyPayload),
         .calls = {renew_call("failed")}, .requests = {patch}},
        {.what = "renewal answered 503", .prepare = ready_prep("2000000060", grant()), .provider = {reply(503, "")},
         .answer = cached(kReadyPayload), .calls = {renew_call("unknown")}, .requests = {patch}},
        {.what = "renewed expiry equal to the old one", .prepare = ready_prep("2000000060", grant()),
         .provider = {reply(200, R"({"expireTime":"2033-05-18T03:34:20Z"})")}, .answer = cached(kReadyPayload),
         .calls = {renew_call("unknown")}, .requests = {patch}},
        {.what = "renewal refused by egress", .prepare = ready_prep("2000000060", grant()),
         .provider = {FakeAnswer::refused()}, .answer = cached(kReadyPayload), .calls = {renew_call("failed")},
         .requests = {patch}},
        {.what = "grant expiry written with fraction digits", .prepare = ready_prep("2000000060", grant("2000003600", "2033-05-18T04:33:20.0Z")),
         .provider = {reply(200, R"({"expireTime":"2033-05-18T04:33:20Z"})")}, .answer = cached(kReadyPayload),
         .calls = {renew_call("renewed", "2033-05-18T04:33:20Z")}, .requests = {patch}},
        {.what = "grant an hour and a second ahead", .prepare = ready_prep("2000000060", grant("2000003601", "2033-05-18T04:33:21Z")),
         .answer = cached(kReadyPayload), .calls = {renew_call("failed")}},
        {.what = "grant texts naming two instants", .prepare = ready_prep("2000000060", grant("2000003600", "2033-05-18T04:33:19Z")),
         .answer = cached(kReadyPayload), .calls = {renew_call("failed")}},
        {.what = "grant only 5 s ahead", .prepare = ready_prep("2000000060", grant("2000000005", "2033-05-18T03:33:25Z")),
         .answer = cached(kReadyPayload), .calls = {renew_call("failed")}},
        {.what = "no time left for the PATCH", .prepare = ready_prep("2000000060", grant()),
         .answer = cached(kReadyPayload), .calls = {renew_call("failed")}, .time_left = 2s},
        {.what = "the PATCH leaves 2 s of the deadline", .prepare = ready_prep("2000000060", grant()),
         .provider = {reply(200, R"({"expireTime":"2033-05-18T04:33:20Z"})")}, .answer = cached(kReadyPayload),
         .calls = {renew_call("renewed", "2033-05-18T04:33:20Z")}, .requests = {request_line("PATCH", kPatchUrl, 1500ms)},
         .time_left = 3500ms},
        {.what = "the PATCH time limit is hit", .prepare = ready_prep("2000000060", grant()),
         .provider = {FakeAnswer::head_timeout()}, .answer = cached(kReadyPayload), .calls = {renew_call("unknown")},
         .requests = {request_line("PATCH", kPatchUrl, 100ms)}, .time_left = 2100ms},
        {.what = "a prefix of another collection", .prepare = ready_prep("2000000060", grant(), "cachedContents/c1", kReadyPayload, "projects/1/locations/l/cachedContents/"),
         .answer = kAccounting},
        {.what = "a resource name of another collection", .prepare = ready_prep("2000000060", "", "cachedContent/c1"),
         .answer = kAccounting},
        {.what = "a payload naming another cache", .prepare = ready_prep("2000000060", grant(), "cachedContents/c2"),
         .answer = kAccounting},
        {.what = "a payload that is not an object", .prepare = ready_prep("2000000060", "", "cachedContents/c1", "[]"),
         .answer = kAccounting},
    });
}

// The path is: count the tokens if asked, post the cache, report the outcome to the host, then
// build the answer from the host's completion. The report is owed as soon as a usable operation id
// was handed out, even if nothing was sent. An id that is empty or longer than 256 bytes gets no
// report and ends in the accounting failure.
TEST(GoogleCacheLifecycle, CachesToCreate) {
    // The creation is bounded by the smallest of the rung's time-out, the time left and 300 s. A
    // time-out of 30 s with 60 s left gives 30000 ms; 10 s left gives 10000 ms; 1000 s of both
    // gives 300000 ms.
    const std::string create = request_line("POST", kEndpoint, 30000ms);
    // The count gets at most 5 s and has to leave 3 s of the deadline for what follows. With 3.5 s
    // left its limit is 500 ms; with 3 s left it is not sent, and no cache is created.
    const std::string count = request_line("POST", kCountUrl, 5000ms);
    // The minimum is inclusive: 4096 tokens go on to the creation and 4095 do not. A count written
    // as 4096.0 is not taken as a whole number and stops the creation too.
    const std::string measure = R"(,"measure_tokens":true,"minimum_tokens":4096)";
    // The tail of a "ready" report, starting with the comma that finish_call() expects.
    const std::string ready_facts = R"(,"http_status":200,)" + kCreatedFacts;
    // "not_created" is used when measurement was asked for and ruled the creation out, be it by a
    // low count, a failed count or instructions that cannot be followed. Without measurement the
    // same bad instructions give "unknown", as does a creation that was not confirmed. The host
    // may call the cache ready only after a "ready" report: a ready completion after a 500 is the
    // accounting failure.
    run_rows({
        {.what = "created", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)}, .finish = completion(),
         .answer = cached(kNewPayload), .calls = {finish_call("ready", ready_facts)}, .requests = {create}},
        {.what = "created for an automatic-cache rung", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .finish = completion(), .answer = cached(kNewPayload, "40960"), .calls = {finish_call("ready", ready_facts)},
         .requests = {create}, .automatic_cache = true},
        {.what = "a count at the minimum", .prepare = create_prep(measure),
         .provider = {reply(200, R"({"totalTokens":4096})"), reply(200, kCreatedReply)}, .finish = completion(),
         .answer = cached(kNewPayload), .calls = {finish_call("ready", ready_facts)}, .requests = {count, create}},
        {.what = "a count one below the minimum", .prepare = create_prep(measure),
         .provider = {reply(200, R"({"totalTokens":4095})")}, .finish = kUnavailable, .answer = kNone,
         .calls = {finish_call("not_created")}, .requests = {count}},
        {.what = "a fractional count", .prepare = create_prep(measure), .provider = {reply(200, R"({"totalTokens":4096.0})")},
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("not_created")}, .requests = {count}},
        {.what = "a minimum of 0", .prepare = create_prep(R"(,"measure_tokens":true,"minimum_tokens":0)"),
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("not_created")}},
        {.what = "a minimum without measurement", .prepare = create_prep(R"(,"minimum_tokens":999999)"),
         .provider = {reply(200, kCreatedReply)}, .finish = completion(), .answer = cached(kNewPayload),
         .calls = {finish_call("ready", ready_facts)}, .requests = {create}},
        {.what = "counting fails", .prepare = create_prep(measure), .provider = {reply(503, "")}, .finish = kUnavailable,
         .answer = kNone, .calls = {finish_call("not_created")}, .requests = {count}},
        {.what = "the count time limit is hit", .prepare = create_prep(measure), .provider = {FakeAnswer::head_timeout()},
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("not_created")}, .requests = {count},
         .time_left = 30s, .past = true},
        {.what = "no time left to measure", .prepare = create_prep(measure), .finish = kUnavailable, .answer = kNone,
         .calls = {finish_call("not_created")}, .time_left = 3s},
        {.what = "measurement leaves 3 s of the deadline", .prepare = create_prep(measure),
         .provider = {reply(200, R"({"totalTokens":5000})"), reply(200, kCreatedReply)}, .finish = completion(),
         .answer = cached(kNewPayload), .calls = {finish_call("ready", ready_facts)},
         .requests = {request_line("POST", kCountUrl, 500ms), request_line("POST", kEndpoint, 3500ms)},
         .time_left = 3500ms},
        {.what = "instructions that fail, measured", .prepare = create_prep(measure, kEndpoint + "&alt=sse"),
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("not_created")}},
        {.what = "instructions that fail, unmeasured", .prepare = create_prep("", "https://generativelanguage.googleapis.com/v1/cachedContents?key=AIzaK"),
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("unknown")}},
        {.what = "create throttled", .prepare = create_prep(), .provider = {reply(429, R"({"error":{}})")},
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("unknown", R"(,"http_status":429)")},
         .requests = {create}},
        {.what = "create answer expiring a second late", .prepare = create_prep(),
         .provider = {reply(200, R"({"name":"cachedContents/new1","expireTime":"2033-05-18T03:34:21Z","usageMetadata":{"totalTokenCount":40960}})")},
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("unknown", R"(,"http_status":200)")},
         .requests = {create}},
        {.what = "create refused by egress", .prepare = create_prep(), .provider = {FakeAnswer::refused()},
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("unknown")}, .requests = {create}},
        {.what = "the create time limit is hit", .prepare = create_prep(), .provider = {FakeAnswer::head_timeout()},
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("unknown")},
         .requests = {request_line("POST", kEndpoint, 1000ms)}, .time_left = 30s, .timeout_seconds = 1, .past = true},
        {.what = "create bounded by the time left", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .finish = completion(), .answer = cached(kNewPayload), .calls = {finish_call("ready", ready_facts)},
         .requests = {request_line("POST", kEndpoint, 10000ms)}, .time_left = 10s},
        {.what = "create bounded by 300 s", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .finish = completion(), .answer = cached(kNewPayload), .calls = {finish_call("ready", ready_facts)},
         .requests = {request_line("POST", kEndpoint, 300000ms)}, .time_left = 1000s, .timeout_seconds = 1000},
        {.what = "a rung without a positive time-out", .prepare = create_prep(), .finish = kUnavailable, .answer = kNone,
         .calls = {finish_call("unknown")}, .timeout_seconds = 0},
        {.what = "completion ready after an unknown outcome", .prepare = create_prep(), .provider = {reply(500, "")},
         .finish = completion(), .answer = kAccounting, .calls = {finish_call("unknown", R"(,"http_status":500)")},
         .requests = {create}},
        {.what = "completion unavailable after a creation", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .finish = kUnavailable, .answer = kNone, .calls = {finish_call("ready", ready_facts)}, .requests = {create}},
        {.what = "completion naming another cache", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .finish = completion(kReadyPayload), .answer = kAccounting, .calls = {finish_call("ready", ready_facts)},
         .requests = {create}},
        {.what = "completion expiring within 5 s", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .finish = completion(kNewPayload, "2000000004"), .answer = kNone, .calls = {finish_call("ready", ready_facts)},
         .requests = {create}, .automatic_cache = true},
        {.what = "completion unreadable", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .finish = R"({"state":"ready"})", .answer = kAccounting, .calls = {finish_call("ready", ready_facts)},
         .requests = {create}},
        // Retried as a settlement is: four tries, then the accounting failure.
        {.what = "the finish call fails", .prepare = create_prep(), .provider = {reply(200, kCreatedReply)},
         .answer = kAccounting,
         .calls = {finish_call("ready", ready_facts), finish_call("ready", ready_facts),
                   finish_call("ready", ready_facts), finish_call("ready", ready_facts)},
         .requests = {create}},
        {.what = "an operation id of 256 bytes", .prepare = create_prep("", kEndpoint, std::string(256, 'o')),
         .provider = {reply(503, "")}, .finish = kUnavailable, .answer = kNone,
         .calls = {finish_call("unknown", R"(,"http_status":503)", std::string(256, 'o'))}, .requests = {create}},
        {.what = "an operation id of 257 bytes", .prepare = create_prep("", kEndpoint, std::string(257, 'o')),
         .answer = kAccounting},
        {.what = "an empty operation id", .prepare = create_prep("", kEndpoint, ""), .answer = kAccounting},
        {.what = "a prefix of another collection", .prepare = create_prep("", kEndpoint, "op-1", "projects/1/locations/l/cachedContents/"),
         .answer = kAccounting},
    });
}

// --- deadlines ---------------------------------------------------------------------------

TEST(GoogleCacheLifecycle, DeadlinePassedBeforeTheStep) {
    World world;
    // A reply that would lead to "none", so a step that asked the host before looking at the
    // deadline would be told apart by its answer.
    world.plane->script(std::string(gc::kPrepareMethod), Reply::text(R"({"state":"disabled"})"));
    EXPECT_EQ(describe(world.run(make_rung(), 0s)), kDeadline);
    EXPECT_TRUE(world.calls().empty());
}

// The deadline is looked at again after the host has answered, and it outranks what the host said:
// even "disabled", which otherwise means going on without a cache, becomes the deadline failure.
TEST(GoogleCacheLifecycle, DeadlinePassingWhileTheControlPlaneAnswers) {
    struct Case {
        std::string what;
        std::string prepare;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"disabled", R"({"state":"disabled"})", {kPrepareCall}},
        {"unavailable", R"({"state":"unavailable"})", {kPrepareCall}},
        {"ready", ready_prep(), {kPrepareCall}},
    };
    for (const auto& c : cases) {
        World world;
        // The clocks reach the deadline while "prepare_explicit_cache" is answered.
        world.plane->script(std::string(gc::kPrepareMethod), Reply::computed([&world, text = c.prepare](const std::string&) {
                                // Moves the held present onto the deadline exactly, 60 s after the
                                // start. Being level with the deadline is enough to count as
                                // passed.
                                world.clock.advance(60s);
                                return bridge::Answer(text);
                            }));
        EXPECT_EQ(describe(world.run(make_rung(), 60s)), kDeadline) << c.what;
        EXPECT_EQ(world.calls(), c.calls) << c.what;
    }

    // After a creation the control plane still hears of it before the deadline failure.
    World world;
    world.plane->script(std::string(gc::kPrepareMethod), Reply::text(create_prep()));
    world.plane->script(std::string(gc::kFinishMethod), Reply::computed([&world](const std::string&) {
                            // The wall clock reaches 2000000060 here, which is also when the
                            // completion expires. The expected answer is still the deadline
                            // failure and not the "none" of an expired cache.
                            world.clock.advance(60s);
                            return bridge::Answer(completion());
                        }));
    world.provider.then(reply(200, kCreatedReply));
    EXPECT_EQ(describe(world.run(make_rung(), 60s)), kDeadline);
    // The preparation and one finish report, which was delivered although the run ended in a
    // failure.
    EXPECT_EQ(world.calls().size(), 2u);
}

// The waiting on a host call goes by real time, while the step's own checks go by the held clocks.
// Held apart like this, they show what happens when the wait itself runs out.
TEST(GoogleCacheLifecycle, ACallStillRunningAtTheDeadlineIsAbandoned) {
    // The held clocks say 19 s are left, but the deadline itself passed a second ago.
    World world(true);
    auto hold = world.holds.emplace_back(std::make_shared<test::Gate>());
    world.plane->script(std::string(gc::kPrepareMethod), Reply::text(R"({"state":"disabled"})").held_by(hold));
    // Runs the step directly because World::run() also waits for the counter to reach zero, which
    // cannot happen while the reply is held back.
    auto answer = world.runtime.block_on(
        gc::execute(world.clock.start() + 19s, make_rung(), "req-1", world.services(), false, world.clock.clocks()));
    ASSERT_TRUE(answer.has_value());
    // Not the deadline failure: by the held clocks there is still time, so the abandoned call
    // counts as one that failed.
    EXPECT_EQ(describe(*answer), kAccounting);
    // The call the host still runs is counted until it answers (with nothing owed here). On a
    // busy machine the deadline can come before a bridge thread took the call: it is then
    // withdrawn, never seen by the host and never counted.
    const std::uint64_t counted = world.in_flight->value();
    EXPECT_LE(counted, 1u);
    hold->release();
    EXPECT_TRUE(world.drained());
    // The list of calls has to agree with the count read before the gate opened: one call if it
    // was counted, none if it had been withdrawn.
    EXPECT_EQ(world.calls(), counted == 1u ? std::vector<std::string>{kPrepareCall} : std::vector<std::string>{});
}

// The expiry is judged after the renewal and its report, with the wall clock as it is by then. One
// second later, the old expiry is 4.5 s off and too near, while the renewed one, 1600 s ahead at
// the start, is still 1599 s off.
TEST(GoogleCacheLifecycle, TheWallClockDecidesAfterTheRenewal) {
    struct Case {
        std::string what;
        FakeAnswer patch;
        std::string answer;
    };
    // The cache has 5.5 s left when prepared; the renewal takes a second.
    const std::vector<Case> cases = {
        {"renewed: the new expiry counts", reply(200, R"({"expireTime":"2033-05-18T04:00:00Z"})"), cached(kReadyPayload)},
        {"not renewed: the old one does", reply(404, ""), kNone},
    };
    for (const auto& c : cases) {
        World world;
        world.plane->script(std::string(gc::kPrepareMethod), Reply::text(ready_prep("2000000005.5", grant())));
        world.plane->script(std::string(gc::kRenewMethod), Reply::computed([&world](const std::string&) {
                                // The second passes during the report, so a check made before the
                                // report would still see 5.5 s and accept the old expiry.
                                world.clock.advance(1s);
                                return bridge::Answer("null");
                            }));
        world.provider.then(c.patch);
        EXPECT_EQ(describe(world.run(make_rung(), 60s)), c.answer) << c.what;
    }
}

TEST(GoogleCacheLifecycle, RenewalReportFailuresAreIgnored) {
    // The request waits 2 s at most for the report; the report itself is tried four times.
    for (bool raises : {true, false}) {
        World world;
        world.plane->script(std::string(gc::kPrepareMethod), Reply::text(ready_prep("2000000060", grant())));
        // A reply that is not JSON still counts as delivered, so this report is sent once. Without
        // a script the host raises, and the report is tried again.
        if (!raises) world.plane->script(std::string(gc::kRenewMethod), Reply::text("not even JSON"));
        world.provider.then(reply(200, R"({"expireTime":"2033-05-18T04:33:20Z"})"));
        EXPECT_EQ(describe(world.run(make_rung(), 60s)), cached(kReadyPayload)) << raises;
        const auto renewed = renew_call("renewed", "2033-05-18T04:33:20Z");
        std::vector<std::string> calls = {kPrepareCall};
        // Four equal reports or one. The later tries may come after the request has its answer,
        // and they are seen here because run() waits for the tasks left in flight.
        calls.insert(calls.end(), raises ? 4 : 1, renewed);
        EXPECT_EQ(world.calls(), calls) << raises;
    }
}

TEST(GoogleCacheLifecycle, AReportRetriedIsTheOneTheRequestUses) {
    // The host fails the first report and takes the second: the request goes on with its reply.
    World world;
    world.plane->script(std::string(gc::kPrepareMethod), Reply::text(create_prep()));
    // Two replies for one method are used up in turn: the first report meets the error, the second
    // gets the completion.
    world.plane->script(std::string(gc::kFinishMethod), Reply::error(errors::PublicError::internal()));
    world.plane->script(std::string(gc::kFinishMethod), Reply::text(completion()));
    world.provider.then(reply(200, kCreatedReply));
    EXPECT_EQ(describe(world.run(make_rung(), 60s)), cached(kNewPayload));
    const auto finish = finish_call("ready", R"(,"http_status":200,)" + kCreatedFacts);
    // The retry repeats the report word for word, operation id included, and the creation is not
    // posted again for it.
    EXPECT_EQ(world.calls(), (std::vector<std::string>{kPrepareCall, finish, finish}));
}

// --- the request gone -------------------------------------------------------------------

// The step's coroutine is dropped after `after` (the client left, the handler's task went), and
// the tasks it left are waited for.
void run_and_leave(World& world, const wire::DeploymentWire& rung, rt::Duration after) {
    // The time to leave is measured on the real clock, unlike the step's own deadline of 60 s on
    // the held one. The step is therefore dropped from outside while it believes there is plenty
    // of time.
    auto answer = world.runtime.block_on(rt::with_deadline(
        gc::execute(world.clock.start() + 60s, rung, "req-1", world.services(), false, world.clock.clocks()),
        rt::Clock::now() + after));
    ASSERT_TRUE(answer.has_value());
    // The outer layer says that the runtime finished, the inner one whether the step did. An empty
    // inner layer proves that the step was dropped while at work.
    EXPECT_FALSE(answer->has_value()) << "the step was to be left before it answered";
    EXPECT_TRUE(world.drained());
}

// A request already sent to the provider is carried through to its answer after the client has
// left, because the host needs the true outcome: "ready" with the facts of a cache that now
// exists, or a renewal with its new expiry.
TEST(GoogleCacheLifecycle, ARequestGoneDuringTheProviderRequestStillHasItReported) {
    struct Case {
        std::string what;
        std::string prepare;
        std::vector<FakeAnswer> provider;
        std::vector<std::string> calls;  // after the prepare call
        // In the case of the count this stays 1 although a creation reply is scripted: 5000 tokens
        // would pass the minimum of 4096, but nothing more is sent.
        std::size_t requests;
    };
    // The provider's head comes after 800 ms and the request leaves after 300 ms, so the provider
    // request is under way when the step is dropped.
    const auto slow = [](std::uint16_t status, std::string body) {
        return reply(status, std::move(body)).head_after(800ms);
    };
    const std::string measure = R"(,"measure_tokens":true,"minimum_tokens":4096)";
    const std::vector<Case> cases = {
        {"during the creation", create_prep(), {slow(200, kCreatedReply)},
         {finish_call("ready", R"(,"http_status":200,)" + kCreatedFacts)}, 1},
        {"during a creation that fails", create_prep(), {slow(503, "")},
         {finish_call("unknown", R"(,"http_status":503)")}, 1},
        // The count ran out, so no cache is posted for a request that is gone.
        {"during the count", create_prep(measure), {slow(200, R"({"totalTokens":5000})"), reply(200, kCreatedReply)},
         {finish_call("unknown")}, 1},
        {"during the renewal", ready_prep("2000000060", grant()),
         {slow(200, R"({"expireTime":"2033-05-18T04:33:20Z"})")}, {renew_call("renewed", "2033-05-18T04:33:20Z")}, 1},
        {"during a renewal refused", ready_prep("2000000060", grant()), {slow(404, "")}, {renew_call("failed")}, 1},
    };
    for (const auto& c : cases) {
        World world;
        world.plane->script(std::string(gc::kPrepareMethod), Reply::text(c.prepare));
        world.plane->script(std::string(gc::kRenewMethod), Reply::text("null"));
        world.plane->script(std::string(gc::kFinishMethod), Reply::text(completion()));
        for (const auto& answer : c.provider) world.provider.then(answer);
        run_and_leave(world, make_rung(), 300ms);
        std::vector<std::string> calls = {kPrepareCall};
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(world.calls(), calls) << c.what;
        EXPECT_EQ(world.provider.requests().size(), c.requests) << c.what;
        // Leaving the step must not cancel the provider request, which a server stop does, as a
        // later test shows.
        EXPECT_EQ(world.provider.opens_cancelled(), 0) << c.what;
        EXPECT_EQ(world.provider.bodies_made(), world.provider.bodies_dropped()) << c.what;
    }
}

// The host answers only after the request has left. What it handed out still has to be settled: an
// operation to create is reported as "unknown" and a grant as "failed", both without contacting
// the provider.
TEST(GoogleCacheLifecycle, APreparationAnsweredToARequestGoneGetsItsReport) {
    struct Case {
        std::string what;
        std::string prepare;
        std::vector<std::string> calls;  // after the prepare call
    };
    // A reply the step would have refused, such as one with an empty operation id or another
    // cache's name, is owed no report here either.
    const std::vector<Case> cases = {
        {"create", create_prep(), {finish_call("unknown")}},
        {"create measured", create_prep(R"(,"measure_tokens":true,"minimum_tokens":1)"), {finish_call("unknown")}},
        {"ready with a grant", ready_prep("2000000060", grant()), {renew_call("failed")}},
        {"ready expiring, with a grant", ready_prep("2000000004", grant()), {renew_call("failed")}},
        // Nothing is owed where the request itself would have sent nothing.
        {"ready without a grant", ready_prep(), {}},
        {"disabled", R"({"state":"disabled"})", {}},
        {"create with an empty operation id", create_prep("", kEndpoint, ""), {}},
        {"create with a prefix of another collection",
         create_prep("", kEndpoint, "op-1", "projects/1/locations/l/cachedContents/"), {}},
        {"ready naming another cache", ready_prep("2000000060", grant(), "cachedContents/c2"), {}},
        {"not JSON", "ready", {}},
    };
    for (const auto& c : cases) {
        World world;
        auto hold = world.holds.emplace_back(std::make_shared<test::Gate>());
        world.plane->script(std::string(gc::kPrepareMethod), Reply::text(c.prepare).held_by(hold));
        world.plane->script(std::string(gc::kRenewMethod), Reply::text("null"));
        world.plane->script(std::string(gc::kFinishMethod), Reply::text(kUnavailable));
        // The host has the call when the request goes; it answers afterwards.
        std::thread release([&] {
            // Until the host has the call, it could still be withdrawn when the request leaves,
            // and then no answer would come that needs a report.
            EXPECT_TRUE(test::eventually([&] { return world.calls().size() == 1; }));
            // Longer than the 300 ms after which the step is dropped, so the reply arrives when
            // nobody waits for it any more.
            std::this_thread::sleep_for(500ms);
            hold->release();
        });
        // This also waits for the counter to reach zero, and the held call is counted. The gate
        // therefore has to be opened from another thread.
        run_and_leave(world, make_rung(), 300ms);
        release.join();
        EXPECT_TRUE(test::eventually([&] { return world.calls().size() == 1 + c.calls.size(); })) << c.what;
        EXPECT_TRUE(world.drained()) << c.what;
        std::vector<std::string> calls = {kPrepareCall};
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(world.calls(), calls) << c.what;
        EXPECT_TRUE(world.requests().empty()) << c.what;
    }
}

// The server stops (the in-flight counter's stop) while the provider holds a cache request: the
// request is given up, its open cancelled, and its report says the outcome is unknown. A stop
// that comes while the host prepares keeps the provider request from being sent at all, and the
// report says what it would had the request ended.
TEST(GoogleCacheLifecycle, AServerStopEndsTheProviderRequestAndItIsReported) {
    struct Case {
        std::string what;
        std::string prepare;
        // Chooses the moment of the stop: while the host still prepares, or once the provider has
        // the request.
        bool stop_while_preparing;
        std::string report;
        // Also the number of opens expected to be cancelled, since a request that was sent is
        // ended by the stop.
        std::size_t requests;
        std::string answer;
    };
    const std::string measure = R"(,"measure_tokens":true,"minimum_tokens":4096)";
    const std::string renewable = ready_prep("2000000060", grant());
    // A renewal stopped before it was sent is "failed", for the provider cannot have acted on it;
    // one stopped on its way is "unknown". In both, the cache prepared with 60 s to live can still
    // be used.
    const std::vector<Case> cases = {
        {"during the creation", create_prep(), false, finish_call("unknown"), 1, kNone},
        // The count ended by the stop rules nothing out, and no creation follows.
        {"during the count", create_prep(measure), false, finish_call("unknown"), 1, kNone},
        {"during the renewal", renewable, false, renew_call("unknown"), 1, cached(kReadyPayload)},
        {"before the creation", create_prep(), true, finish_call("unknown"), 0, kNone},
        {"before the count", create_prep(measure), true, finish_call("unknown"), 0, kNone},
        {"before the renewal", renewable, true, renew_call("failed"), 0, cached(kReadyPayload)},
    };
    for (const auto& c : cases) {
        World world;
        auto hold = world.holds.emplace_back(std::make_shared<test::Gate>());
        auto prepared = Reply::text(c.prepare);
        // Only the cases that stop during the preparation hold the reply back; the others need it
        // at once to get as far as the provider.
        world.plane->script(std::string(gc::kPrepareMethod),
                            c.stop_while_preparing ? std::move(prepared).held_by(hold) : std::move(prepared));
        world.plane->script(std::string(gc::kRenewMethod), Reply::text("null"));
        world.plane->script(std::string(gc::kFinishMethod), Reply::text(kUnavailable));
        // The clocks are not held in the past here, so this request stays open until its limit and
        // the stop has time to end it first.
        world.provider.then(FakeAnswer::head_timeout());
        std::thread stop([&] {
            if (c.stop_while_preparing) {
                EXPECT_TRUE(test::eventually([&] { return world.calls().size() == 1; }));
                // The stop comes before the gate opens, so it is already in force when the step
                // receives the preparation.
                world.in_flight->request_stop();
                hold->release();
            } else {
                EXPECT_TRUE(test::eventually([&] { return world.provider.requests().size() == 1; }));
                world.in_flight->request_stop();
            }
        });
        EXPECT_EQ(describe(world.run(make_rung(), 60s)), c.answer) << c.what;
        stop.join();
        // The report goes out even though the stop was asked for before it: a stop ends provider
        // requests, not the duty to report them.
        EXPECT_EQ(world.calls(), (std::vector<std::string>{kPrepareCall, c.report})) << c.what;
        EXPECT_EQ(world.provider.requests().size(), c.requests) << c.what;
        EXPECT_EQ(world.provider.opens_cancelled(), static_cast<int>(c.requests)) << c.what;
    }
}

// A preparation counts in flight from the call on, until its answer is taken, or, for a request
// gone meanwhile, until the report it owes is delivered: a shutdown waits for the host's answer.
TEST(GoogleCacheLifecycle, APreparationTheHostHasCountsInFlight) {
    // Runs the same preparation twice, once with the request waiting for it and once with the
    // request gone.
    for (const bool leaves : {false, true}) {
        World world;
        auto hold = world.holds.emplace_back(std::make_shared<test::Gate>());
        world.plane->script(std::string(gc::kPrepareMethod), Reply::text(create_prep()).held_by(hold));
        world.plane->script(std::string(gc::kFinishMethod), Reply::text(kUnavailable));
        world.provider.then(reply(503, ""));
        // Tells the releasing thread that the step has been dropped, so that the gate is not
        // opened before then.
        std::atomic<bool> left{false};
        std::thread release([&] {
            EXPECT_TRUE(test::eventually([&] { return world.calls().size() == 1; }));
            EXPECT_EQ(world.in_flight->value(), 1u) << "leaves " << leaves;
            if (leaves) {
                // Counted still after the request left, while the host has not answered.
                EXPECT_TRUE(test::eventually([&] { return left.load(); }));
                std::this_thread::sleep_for(50ms);
                EXPECT_EQ(world.in_flight->value(), 1u) << "leaves " << leaves;
            }
            hold->release();
        });
        if (leaves) {
            // run_and_leave() will not do here, as it waits for the counter to reach zero. `left`
            // would then not be set in time, while the other thread waits for `left` before it
            // opens the gate.
            auto answer = world.runtime.block_on(rt::with_deadline(
                gc::execute(world.clock.start() + 60s, make_rung(), "req-1", world.services(), false,
                            world.clock.clocks()),
                rt::Clock::now() + 100ms));
            left = true;
            ASSERT_TRUE(answer.has_value());
            EXPECT_FALSE(answer->has_value());
        } else {
            EXPECT_EQ(describe(world.run(make_rung(), 60s)), kNone);
        }
        release.join();
        EXPECT_TRUE(world.drained()) << "leaves " << leaves;
        // The request that stayed posted its creation and got the 503, so its report has a status.
        // The one that left sent nothing to the provider, and its report has none.
        EXPECT_EQ(world.calls(), (std::vector<std::string>{kPrepareCall, leaves ? finish_call("unknown")
                                                                                : finish_call("unknown", R"(,"http_status":503)")}))
            << "leaves " << leaves;
    }
}

TEST(GoogleCacheLifecycle, AGrantIsAnsweredEvenAfterTheDeadline) {
    // The deadline passes while the host prepares: the run ends with the deadline failure, and
    // the grant it was handed is reported as not used.
    World world;
    world.plane->script(std::string(gc::kPrepareMethod),
                        Reply::computed([&world, text = ready_prep("2000000060", grant())](const std::string&) {
                            // The deadline is reached before the reply is handed over, so the step
                            // receives the grant when it may no longer use it.
                            world.clock.advance(60s);
                            return bridge::Answer(text);
                        }));
    world.plane->script(std::string(gc::kRenewMethod), Reply::text("null"));
    EXPECT_EQ(describe(world.run(make_rung(), 60s)), kDeadline);
    // "failed", because no PATCH was sent; this tells the host that the grant was not used.
    EXPECT_EQ(world.calls(), (std::vector<std::string>{kPrepareCall, renew_call("failed")}));
    EXPECT_TRUE(world.requests().empty());
}

TEST(GoogleCacheLifecycle, TheCachedRungIsACompleteCopy) {
    World world;
    world.plane->script(std::string(gc::kPrepareMethod), Reply::text(ready_prep()));
    auto rung = make_rung();
    // Left in place, this 5 would pass for the size of a cache created by this step, which in fact
    // only uses one that was ready.
    rung.created_cache_token_count = 5;  // as left by an earlier attempt's creation
    auto answer = world.run(rung, 60s);
    // Both layers are checked before the rung is read: first that there was no failure, then that
    // a rung is there.
    ASSERT_TRUE(answer && *answer);
    const auto& cached_rung = **answer;
    EXPECT_EQ(cached_rung.created_cache_token_count, std::nullopt);
    EXPECT_EQ(cached_rung.url, rung.url);
    EXPECT_EQ(cached_rung.headers, rung.headers);
    EXPECT_EQ(cached_rung.idempotency_key, rung.idempotency_key);
    EXPECT_TRUE(cached_rung.explicit_cache);
    // The rung passed in keeps its own payload; the cached payload is put only into the copy.
    EXPECT_EQ(encode::compact_json(rung.upstream_payload), R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})");
}

}  // namespace
}  // namespace qvn
