/*
 * Drives a replay store through its public calls: claiming a key yields an owner lease, a joiner
 * or a stored response, and the owner then completes or abandons the entry. Key reading, sizes and
 * error texts come first, as plain tables. The store's behaviour is then checked twice: by scripts
 * that `play` runs step by step on a fresh store, and by tests on `Owned`, which hold leases and
 * joiners themselves to control when each one ends. Coroutines run on a test loop and time comes
 * from a manual clock, so expiry and background give-ups happen where a test puts them.
 */
#include "replay/replay.hpp"

#include "json/reader.hpp"
#include "replay_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <map>
#include <string>
#include <vector>

namespace qvn::replay {
namespace {

namespace asio = boost::asio;
using test::claim_kind;
using test::key_of;
using test::response_of_size;

// Unit for the eviction scripts, whose sizes are chosen against the 64 MiB budget: two 30 MiB
// entries fit (60), a third makes 90 and pushes out exactly one, and two of 40 MiB (80) cannot
// coexist.
constexpr std::uint64_t kMiB = 1'048'576;
// The time-to-live the scripts expect from a store created with default options: an entry still
// replays at kDay minus one nanosecond after completion and is gone at kDay.
constexpr auto kDay = std::chrono::seconds(86'400);

// Flattens an error into one line so that a single comparison covers status, code, type, param and
// message, and a mismatch prints them all. An absent param shows as "-".
std::string describe(const errors::PublicError& e) {
    return std::to_string(e.status_code) + " " + e.code + " " + e.error_type + " " + e.param.value_or("-") + " " +
           e.message;
}

// ---- the key ------------------------------------------------------------------------------

TEST(ReplayKeyRead, RequiredTextsAndAnOptionalRevision) {
    // Left without braces so that a row can append further members before closing the object. The
    // short values o, i, a, s, op, c are in the order the array form uses.
    const std::string six = R"("organization_id":"o","identity_id":"i","alias_revision_id":"a","surface":"s",)"
                            R"("caller_operation_sha256":"op","canonical_request_sha256":"c")";
    // `revision` is compared for readable rows only; in the others it is a filler.
    struct Case {
        std::string json;
        bool readable;
        std::optional<std::string> revision;
    };
    // A missing revision and an explicit null both read as no revision, while "" is kept as a
    // present, empty one. An unknown member is skipped whatever its shape, but a known member of
    // the wrong type fails the whole key.
    const std::vector<Case> cases = {
        {"{" + six + "}", true, std::nullopt},
        {"{" + six + R"(,"guardrail_revision":null})", true, std::nullopt},
        {"{" + six + R"(,"guardrail_revision":"g7"})", true, "g7"},
        {"{" + six + R"(,"guardrail_revision":""})", true, ""},
        {"{" + six + R"(,"other":[1,{}]})", true, std::nullopt},
        {"{" + six + R"(,"guardrail_revision":7})", false, std::nullopt},
        {R"({"organization_id":"o","identity_id":"i","alias_revision_id":"a","surface":"s","caller_operation_sha256":"op"})",
         false, std::nullopt},
        {R"({"organization_id":null,"identity_id":"i","alias_revision_id":"a","surface":"s","caller_operation_sha256":"op","canonical_request_sha256":"c"})",
         false, std::nullopt},
        {R"({"organization_id":"o","identity_id":1,"alias_revision_id":"a","surface":"s","caller_operation_sha256":"op","canonical_request_sha256":"c"})",
         false, std::nullopt},
        // The array form: the values in the order of the key table, the revision may be left out.
        {R"(["o","i","a","s","op","c"])", true, std::nullopt},
        {R"(["o","i","a","s","op","c",null])", true, std::nullopt},
        {R"(["o","i","a","s","op","c","g7"])", true, "g7"},
        {R"(["o","i","a","s","op"])", false, std::nullopt},
        {R"(["o","i","a","s","op","c","g7","x"])", false, std::nullopt},
        {R"(["o","i","a","s","op",null])", false, std::nullopt},
        {R"(["o","i","a","s","op","c",7])", false, std::nullopt},
        {R"([])", false, std::nullopt},
        {"null", false, std::nullopt},
        {R"("o")", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.json);
        // Each text is well-formed JSON, so a row marked unreadable must be turned down by
        // `read_replay_key` and not by the parser.
        ASSERT_TRUE(value) << c.json;
        auto key = read_replay_key(*value);
        ASSERT_EQ(key.has_value(), c.readable) << c.json;
        // Reached without a key only when the row expected that, since the assertion above has
        // already compared the two.
        if (!key) continue;
        EXPECT_EQ(*key, (ReplayKey{"o", "i", "a", "s", "op", "c", c.revision})) << c.json;
    }
}

// Two relations with different jobs. Full equality finds the entry to join or replay;
// `same_caller_operation` ignores the request hash and the guardrail revision. The latter alone
// does not make a conflict: in the scripts below, "a" and "a@g1" share an operation yet get
// separate owners, because their bodies agree.
TEST(ReplayKeyRead, EqualityAndConflictScope) {
    const ReplayKey base = key_of("a");
    struct Case {
        ReplayKey other;
        bool equal;
        bool same_operation;
    };
    // Works on a copy, so `base` stays intact and each row differs from it in one field.
    auto with = [&](auto change) {
        ReplayKey k = base;
        change(k);
        return k;
    };
    const std::vector<Case> cases = {
        {base, true, true},
        {with([](ReplayKey& k) { k.canonical_request_sha256 = "body-2"; }), false, true},
        {with([](ReplayKey& k) { k.guardrail_revision = "g"; }), false, true},
        {with([](ReplayKey& k) { k.guardrail_revision = ""; }), false, true},
        {with([](ReplayKey& k) { k.organization_id = "org_2"; }), false, false},
        {with([](ReplayKey& k) { k.identity_id = "x"; }), false, false},
        {with([](ReplayKey& k) { k.alias_revision_id = "x"; }), false, false},
        {with([](ReplayKey& k) { k.surface = "responses"; }), false, false},
        {with([](ReplayKey& k) { k.caller_operation_sha256 = "x"; }), false, false},
    };
    const ReplayKeyHash hash;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(base == cases[i].other, cases[i].equal) << i;
        EXPECT_EQ(same_caller_operation(base, cases[i].other), cases[i].same_operation) << i;
        // Hashes are compared for equal keys only; unequal keys may collide, so a difference there
        // would prove nothing.
        if (cases[i].equal) {
            EXPECT_EQ(hash(base), hash(cases[i].other)) << i;
        }
    }
}

// ---- sizes and errors ---------------------------------------------------------------------

TEST(ReplaySizes, ResponseSizeAndBodyBudget) {
    CachedResponse r;
    r.content_type = "text/event-stream; charset=utf-8";  // 32
    r.headers = {{"x-request-id", "req_1"}, {"x-gateway-alias", "fast"}};  // 12+5+15+4
    r.body = std::string(100, 'b');
    // Type, header names, header values and body all count, 168 bytes here; the status adds
    // nothing.
    EXPECT_EQ(r.size(), 32u + 17u + 19u + 100u);
    // What is left for a body once the type and headers are paid for: 32 + 17 + 19 = 68 bytes off
    // the bound.
    EXPECT_EQ(body_budget(r.content_type, r.headers), kMaxBytes - 68);
    // With a bound of 60 the 68 bytes of type and headers already exceed it. The result must stop
    // at zero, as an unsigned 60 - 68 would wrap to a huge budget.
    EXPECT_EQ(body_budget(r.content_type, r.headers, 60), 0u) << "headers alone over the bound";
    EXPECT_EQ(body_budget("", {}, 10), 10u);
}

// Codes alone do not identify these errors. The conflict and lost-ownership errors differ in their
// message only, and the too-large and unavailable errors share a code but not a status. Tests that
// must tell them apart therefore compare the whole `describe` text.
TEST(ReplayErrors, TheFiveSharedErrors) {
    struct Case {
        errors::PublicError error;
        const char* text;
    };
    const std::vector<Case> cases = {
        {idempotency_conflict_error(),
         "409 idempotency_conflict invalid_request_error Idempotency-Key The caller operation was reused with a "
         "different request body."},
        {window_full_error(), "429 gateway_overloaded api_error - The bounded in-process replay window is full."},
        {response_too_large_error(),
         "500 idempotency_replay_unavailable api_error - The completed response exceeds the bounded replay cache."},
        {lost_ownership_error(),
         "409 idempotency_conflict invalid_request_error Idempotency-Key The keyed operation no longer belongs to this "
         "request."},
        {replay_unavailable_error(),
         "409 idempotency_replay_unavailable api_error Idempotency-Key The original keyed request ended before "
         "publishing a replayable result."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.error), c.text);
        // `describe` leaves these three fields out, so they need checks of their own.
        EXPECT_FALSE(c.error.retry_after_seconds);
        EXPECT_FALSE(c.error.known_unbilled);
        EXPECT_FALSE(c.error.refusal_reason);
    }
}

// ---- scripted sequences of claims ---------------------------------------------------------

enum class Op { claim, complete, abandon, advance };
// What a step expects to see. `done` is for abandon and advance, whose `want` is not compared with
// anything.
enum class Want { owner, join, replay, conflict, full, stored, too_large, lost, done };

// A key named "a" is the operation a with the first body; "a'" the same operation with another
// body; "a@r" the first body under guardrail revision r.
ReplayKey key_named(const std::string& name) {
    std::string operation = name;
    std::string canonical = "body-1";
    std::optional<std::string> revision;
    // The revision is cut off first so that a quote mark ends up last in what remains: "a'@g2"
    // gives revision g2, then body-2, then operation a. A name ending in "@" would give an empty
    // revision, which differs from none.
    if (auto at = operation.find('@'); at != std::string::npos) {
        revision = operation.substr(at + 1);
        operation.resize(at);
    }
    if (!operation.empty() && operation.back() == '\'') {
        canonical = "body-2";
        operation.pop_back();
    }
    return key_of(operation, canonical, revision);
}

// One script line. `key` names both the claimed key and the lease held under it; `size` matters to
// complete and `advance` to advance, and the other operations leave them at their defaults.
struct Step {
    Op op;
    std::string key;
    Want want = Want::done;
    std::uint64_t size = 0;  // complete: the response's budget size
    rt::Duration advance{};
};

Step claim(std::string key, Want want) { return {Op::claim, std::move(key), want}; }
// `size` is the response's whole budget size, content type included, so `kMaxBytes` means an exact
// fit.
Step complete(std::string key, std::uint64_t size, Want want = Want::stored) {
    return {Op::complete, std::move(key), want, size};
}
Step abandon(std::string key) { return {Op::abandon, std::move(key)}; }
// Carries no key, as moving the clock affects the whole store.
Step advance(rt::Duration by) { return {Op::advance, "", Want::done, 0, by}; }

// The strings have to match what `play` observes: the `claim_kind` text for a granted claim, the
// error code for a refusal. conflict and lost give the same string, which stays unambiguous
// because the first is expected of claims and the second of completions.
const char* want_name(Want want) {
    switch (want) {
    case Want::owner: return "owner";
    case Want::join: return "join";
    case Want::replay: return "replay";
    case Want::conflict: return "idempotency_conflict";
    case Want::full: return "gateway_overloaded";
    case Want::stored: return "stored";
    case Want::too_large: return "idempotency_replay_unavailable";
    case Want::lost: return "idempotency_conflict";
    case Want::done: return "done";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return "?";
}

// Runs the steps on a fresh store; the leases of owner claims are kept by key name (a later
// owner of the same name replaces the earlier lease).
void play(const std::string& title, const std::vector<Step>& steps) {
    test::Loop loop;
    test::ManualClock clock;
    auto store = ReplayStore::create({}, clock.function());
    std::map<std::string, OwnerLease> leases;
    // Keeps joiners alive to the end of the script, so a join step is not also a test of dropping
    // one. Nobody waits on them.
    std::vector<Joiner> joiners;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::string where = title + " step " + std::to_string(i) + " " + s.key;
        switch (s.op) {
        case Op::claim: {
            auto got = loop.run(store->claim(key_named(s.key)));
            // Folds granted and refused claims into one string, so one comparison covers both and
            // a mismatch shows what really came back.
            std::string seen = got ? claim_kind(*got) : got.error().code;
            EXPECT_EQ(seen, want_name(s.want)) << where;
            // A refused claim brings no lease; whatever is already held under this name stays as
            // it was.
            if (!got) break;
            if (auto* owner = std::get_if<Claim::Owner>(&got->outcome)) {
                // `emplace` leaves an existing element alone. Without the erase the map would keep
                // the earlier, finished lease, and the next complete under this name would report
                // lost ownership.
                leases.erase(s.key);
                leases.emplace(s.key, std::move(owner->lease));
            } else if (auto* join = std::get_if<Claim::Join>(&got->outcome)) {
                joiners.push_back(std::move(join->joiner));
            } else if (auto* replay = std::get_if<Claim::Replay>(&got->outcome)) {
                // Size is content type plus headers plus body, so this equality also says that the
                // replayed response carries no headers.
                EXPECT_EQ(replay->response->body.size() + test::kJsonType.size(), replay->response->size()) << where;
            }
            break;
        }
        case Op::complete: {
            auto it = leases.find(s.key);
            // A fatal assertion returns from `play` alone: the rest of this script is skipped, but
            // the caller's loop goes on to the next one.
            ASSERT_NE(it, leases.end()) << where;
            // The lease stays in the map afterwards, which lets a script complete the same key
            // twice and expect lost on the second try.
            auto done = loop.run(it->second.complete(response_of_size(s.size)));
            EXPECT_EQ(done ? std::string("stored") : done.error().code, want_name(s.want)) << where;
            // Holds for refused completions too: a response that is too large or a lost entry uses
            // the lease up just as a stored one does.
            EXPECT_TRUE(it->second.finished()) << where;
            break;
        }
        case Op::abandon: {
            auto it = leases.find(s.key);
            ASSERT_NE(it, leases.end()) << where;
            loop.run(it->second.abandon());
            EXPECT_TRUE(it->second.finished()) << where;
            break;
        }
        case Op::advance:
            clock.advance(s.advance);
            break;
        }
    }
}

TEST(ReplayStoreScript, ClaimJoinReplayConflictExpireEvict) {
    using std::chrono::nanoseconds;
    struct Case {
        std::string title;
        std::vector<Step> steps;
    };
    // The closing claims show what survived: replay or join means the entry is still there, owner
    // means it was gone. Claims also change the store, since an owner claim inserts an entry and a
    // replay refreshes one, so the eviction scripts probe the survivors before the key they expect
    // to be missing.
    const std::vector<Case> cases = {
        {"owner, join while running, replay after completion",
         {claim("a", Want::owner), claim("a", Want::join), complete("a", 100), claim("a", Want::replay),
          claim("a", Want::replay)}},
        {"another body conflicts while running and after completion until expiry",
         {claim("a", Want::owner), claim("a'", Want::conflict), complete("a", 100), claim("a'", Want::conflict),
          claim("a", Want::replay), advance(kDay), claim("a'", Want::owner), claim("a", Want::conflict)}},
        {"keys apart only in guardrail revision get their own owners",
         {claim("a", Want::owner), claim("a@g1", Want::owner), claim("a@g2", Want::owner), claim("a@g1", Want::join)}},
        {"the revision takes no part in the conflict test",
         {claim("a@g1", Want::owner), claim("a'@g2", Want::conflict), claim("a'", Want::conflict)}},
        {"expiry: one nanosecond before the time-to-live replays, at it a new owner starts",
         {claim("a", Want::owner), complete("a", 100), advance(kDay - nanoseconds(1)), claim("a", Want::replay),
          advance(nanoseconds(1)), claim("a", Want::owner), claim("a", Want::join)}},
        {"the time-to-live counts from completion, not from the claim",
         {claim("a", Want::owner), advance(kDay * 2), claim("a", Want::join), complete("a", 100),
          advance(kDay - nanoseconds(1)), claim("a", Want::replay)}},
        {"in-flight entries never expire",
         {claim("a", Want::owner), advance(kDay * 10), claim("a", Want::join), claim("a'", Want::conflict)}},
        {"exactly 64 MiB is stored; one byte more is refused and the key is free again",
         {claim("a", Want::owner), complete("a", kMaxBytes), claim("a", Want::replay), claim("b", Want::owner),
          complete("b", kMaxBytes + 1, Want::too_large), claim("b", Want::owner), claim("a", Want::replay)}},
        {"completions beyond 64 MiB evict the least recently completed; the newest survives",
         {claim("a", Want::owner), complete("a", 30 * kMiB), claim("b", Want::owner), complete("b", 30 * kMiB),
          claim("c", Want::owner), complete("c", 30 * kMiB), claim("b", Want::replay), claim("c", Want::replay),
          claim("a", Want::owner)}},
        {"a claim hit counts as a use: the other entry goes first",
         {claim("a", Want::owner), complete("a", 30 * kMiB), claim("b", Want::owner), complete("b", 30 * kMiB),
          claim("a", Want::replay), claim("c", Want::owner), complete("c", 30 * kMiB), claim("a", Want::replay),
          claim("c", Want::replay), claim("b", Want::owner)}},
        {"a full-budget completion evicts every other completed entry, never the in-flight ones",
         {claim("a", Want::owner), complete("a", 100), claim("p", Want::owner), claim("b", Want::owner),
          complete("b", kMaxBytes), claim("b", Want::replay), claim("p", Want::join), claim("a", Want::owner)}},
        {"an evicted entry no longer conflicts",
         {claim("a", Want::owner), complete("a", 40 * kMiB), claim("b", Want::owner), complete("b", 40 * kMiB),
          claim("a'", Want::owner)}},
        {"a given-up key starts a new owner; the old lease then lost it",
         {claim("a", Want::owner), abandon("a"), complete("a", 100, Want::lost), claim("a", Want::owner),
          complete("a", 100), claim("a", Want::replay)}},
        {"completing twice: the second finds the key already completed",
         {claim("a", Want::owner), complete("a", 100), complete("a", 100, Want::lost), claim("a", Want::replay)}},
        {"a conflict leaves the store as the sweep left it",
         {claim("a", Want::owner), complete("a", 100), advance(kDay), claim("b", Want::owner),
          claim("b'", Want::conflict), claim("a", Want::owner)}},
    };
    for (const auto& c : cases) play(c.title, c.steps);
}

// ---- joiners ------------------------------------------------------------------------------

using JoinResult = std::expected<SharedResponse, errors::PublicError>;

// Fixture for tests that hold leases and joiners in their own variables. `store` is built from
// `clock`, so it must be declared after it; locals created after the fixture are destroyed before
// it, while the loop still exists.
struct Owned {
    test::Loop loop;
    test::ManualClock clock;
    std::shared_ptr<ReplayStore> store = ReplayStore::create({}, clock.function());

    OwnerLease owner(const ReplayKey& key) {
        auto got = loop.run(store->claim(key));
        // Throws because a fatal gtest assertion needs a function returning void, and this one has
        // a lease to hand back. The test framework reports the exception as a failure.
        if (!got || !std::holds_alternative<Claim::Owner>(got->outcome)) throw std::runtime_error("not an owner");
        return std::move(std::get<Claim::Owner>(got->outcome).lease);
    }
    // Needs an entry for `key` that is still in flight: with none the claim would become the
    // owner, and with a completed one it would replay.
    Joiner joiner(const ReplayKey& key) {
        auto got = loop.run(store->claim(key));
        if (!got || !std::holds_alternative<Claim::Join>(got->outcome)) throw std::runtime_error("not a joiner");
        return std::move(std::get<Claim::Join>(got->outcome).joiner);
    }
    // Starts `n` joiners waiting; each result slot is filled once.
    void wait_joiners(const ReplayKey& key, std::vector<std::optional<JoinResult>>& slots) {
        // Each started wait keeps the address of its slot, so the vector must not grow or go away
        // while waits are pending. The joiner itself is a temporary, gone once the statement ends,
        // and the wait has to go on without it.
        for (auto& slot : slots) loop.start(joiner(key).result(), &slot);
    }
    ReplayStore::Snapshot snapshot() { return loop.run(store->snapshot()); }
};

TEST(ReplayJoiners, WokenOnceByPublishWithTheSameResponse) {
    Owned t;
    auto lease = t.owner(key_of("a"));
    std::vector<std::optional<JoinResult>> slots(3);
    t.wait_joiners(key_of("a"), slots);
    for (const auto& slot : slots) EXPECT_FALSE(slot) << "waiting until the owner publishes";

    CachedResponse response;
    response.status = 200;
    response.content_type = "application/json";
    response.headers = {{"x-gateway-alias", "fast"}, {"x-request-id", "req_1"}};
    response.body = R"({"id":"chatcmpl_1"})";
    // Passed as an lvalue because the checks below compare the stored response with this one.
    ASSERT_TRUE(t.loop.run(lease.complete(response)));

    auto replayed = t.loop.run(t.store->claim(key_of("a")));
    ASSERT_TRUE(replayed && std::holds_alternative<Claim::Replay>(replayed->outcome));
    const SharedResponse stored = std::get<Claim::Replay>(replayed->outcome).response;
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(stored->content_type, "application/json");
    EXPECT_EQ(stored->headers, response.headers);
    EXPECT_EQ(stored->body, response.body);
    for (const auto& slot : slots) {
        ASSERT_TRUE(slot);
        ASSERT_TRUE(*slot) << describe(slot->error());
        // Compares addresses, not contents: each joiner must hold the very object that a later
        // claim replays.
        EXPECT_EQ(slot->value().get(), stored.get()) << "one shared object, never copied";
    }
    // Three joiners and a replay share the response, yet it is charged once: 16 for the type, 36
    // for the headers and 19 for the body make 71 bytes.
    EXPECT_EQ(t.snapshot().bytes, response.size());
}

TEST(ReplayJoiners, EveryWayAnOwnerEndsWithoutPublishingFailsTheJoiners) {
    enum class End { abandon, release, too_large };
    // A new fixture for each ending, so that the first owner has generation 1 every time.
    for (End end : {End::abandon, End::release, End::too_large}) {
        Owned t;
        // Held in an optional so that the release case can destroy the lease at a chosen moment.
        std::optional<OwnerLease> lease(t.owner(key_of("a")));
        std::vector<std::optional<JoinResult>> slots(2);
        t.wait_joiners(key_of("a"), slots);
        switch (end) {
        case End::abandon: t.loop.run(lease->abandon()); break;
        case End::release:
            lease.reset();  // the give-up runs in the background
            t.loop.drain();
            break;
        case End::too_large: {
            auto done = t.loop.run(lease->complete(response_of_size(kMaxBytes + 1)));
            ASSERT_FALSE(done);
            // The owner is told that its response was too large, with a 500, while the joiners
            // below get the 409 for a result that was never published.
            EXPECT_EQ(done.error().status_code, 500);
            break;
        }
        }
        for (const auto& slot : slots) {
            ASSERT_TRUE(slot) << static_cast<int>(end);
            ASSERT_FALSE(*slot) << static_cast<int>(end);
            // The joiners see the same error however the owner ended; they cannot tell an abandon
            // from an oversized response.
            EXPECT_EQ(describe(slot->error()), describe(replay_unavailable_error()));
        }
        // Nothing is left running in the background: the release case has been drained, and the
        // other two ended within their own call.
        EXPECT_EQ(t.store->give_ups()->value(), 0u);
        EXPECT_EQ(t.snapshot().entries, 0u);
        auto next = t.owner(key_of("a"));
        // The count goes on although the first entry is gone. This is what keeps a late call from
        // generation 1 away from the new entry.
        EXPECT_EQ(next.generation(), 2u) << "the next request becomes a new owner";
    }
}

TEST(ReplayJoiners, AJoinerThatGoesAwayChangesNothing) {
    Owned t;
    auto lease = t.owner(key_of("a"));
    {
        // Destroyed at the end of this scope without ever having waited.
        auto dropped = t.joiner(key_of("a"));
    }
    // A waiting request whose handler is cancelled: its wait ends, the entry stays the owner's.
    asio::cancellation_signal cancel;
    bool cancelled = false;
    // The slot ties this one wait to `cancel`. A cancelled wait ends with an exception instead of
    // a `JoinResult`, so the handler looks at the exception pointer alone.
    asio::co_spawn(t.loop.io, t.joiner(key_of("a")).result(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, JoinResult) {
                       cancelled = error != nullptr;
                   }));
    // Lets the coroutine start and reach its wait, so that the signal meets a suspended joiner;
    // the drain after the signal then delivers the handler.
    t.loop.drain();
    // A coroutine started by `co_spawn` reacts to terminal cancellation by default and filters out
    // the weaker kinds.
    cancel.emit(asio::cancellation_type::terminal);
    t.loop.drain();
    EXPECT_TRUE(cancelled);

    std::vector<std::optional<JoinResult>> slots(1);
    t.wait_joiners(key_of("a"), slots);
    // The owner can still publish, and a joiner that arrived after the cancelled one still gets
    // the result.
    ASSERT_TRUE(t.loop.run(lease.complete(response_of_size(64))));
    EXPECT_EQ(t.snapshot().completed, 1u);
    ASSERT_TRUE(slots[0] && *slots[0]);
}

// ---- leases and generations ---------------------------------------------------------------

TEST(ReplayLeases, GenerationsTieALeaseToItsOwnEntry) {
    Owned t;
    auto first = t.owner(key_of("a"));
    EXPECT_EQ(first.generation(), 1u);
    t.loop.run(first.abandon());
    auto second = t.owner(key_of("a"));
    EXPECT_EQ(second.generation(), 2u);

    // A late give-up of the first generation leaves the second owner's entry alone.
    t.loop.run(t.store->abandon_entry(key_of("a"), 1));
    auto joined = t.loop.run(t.store->claim(key_of("a")));
    ASSERT_TRUE(joined);
    // "join" proves that the entry is still in flight under the second owner; had the stale
    // give-up removed it, this claim would have become an owner.
    EXPECT_STREQ(claim_kind(*joined), "join");

    // Nor can the first lease complete it.
    auto stale = t.loop.run(first.complete(response_of_size(64)));
    ASSERT_FALSE(stale);
    // Compared as full text because a body conflict has the same status and code.
    EXPECT_EQ(describe(stale.error()), describe(lost_ownership_error()));

    ASSERT_TRUE(t.loop.run(second.complete(response_of_size(64))));
    auto replay = t.loop.run(t.store->claim(key_of("a")));
    ASSERT_TRUE(replay);
    EXPECT_STREQ(claim_kind(*replay), "replay");
    // Give-ups of a completed entry, by any generation, do nothing.
    t.loop.run(t.store->abandon_entry(key_of("a"), 2));
    // Generation 2 does match this entry, so it is the completed state that protects it here.
    EXPECT_EQ(t.snapshot().completed, 1u);
}

TEST(ReplayLeases, ALeaseReleasedUnfinishedGivesUpInTheBackground) {
    Owned t;
    {
        auto lease = t.owner(key_of("a"));
        EXPECT_FALSE(lease.finished());
    }
    // The closing brace above destroyed the unfinished lease. That only queues the give-up, so the
    // count is 1 until the loop runs.
    EXPECT_EQ(t.store->give_ups()->value(), 1u) << "spawned, not yet run";
    t.loop.drain();
    EXPECT_EQ(t.store->give_ups()->value(), 0u);
    EXPECT_EQ(t.snapshot().entries, 0u);

    // A finished lease's release does nothing; a moved-from one neither.
    {
        auto lease = t.owner(key_of("b"));
        ASSERT_TRUE(t.loop.run(lease.complete(response_of_size(64))));
        // Both objects end at the closing brace, the moved-from one and the finished one, and
        // neither may queue a give-up.
        auto moved = std::move(lease);
    }
    EXPECT_EQ(t.store->give_ups()->value(), 0u);
    EXPECT_EQ(t.snapshot().completed, 1u);

    // The settlement helper's slot holds a lease like this one: moved in, abandoned once.
    std::optional<OwnerLease> slot(t.owner(key_of("c")));
    // Takes the lease out and leaves `slot` empty in one step, so a single holder remains to
    // abandon it.
    std::optional<OwnerLease> taken = std::exchange(slot, std::nullopt);
    t.loop.run(taken->abandon());
    EXPECT_TRUE(taken->finished());
    // The remaining entry is the completed "b"; "c" went with the abandon.
    EXPECT_EQ(t.snapshot().entries, 1u);
}

// An error path (an admission reply that is not JSON, say) gives the key up before answering:
// the client's immediate retry, with the same body or another, starts a new owner.
TEST(ReplayLeases, AnErrorPathGivesTheKeyUpBeforeItAnswers) {
    for (const char* retry_body : {"body-1", "body-2"}) {
        Owned t;
        std::optional<OwnerLease> slot(t.owner(key_of("a")));
        // Waits for the give-up and empties the slot, so the key is free before the next statement
        // runs.
        t.loop.run(abandon_held(slot));
        EXPECT_FALSE(slot);
        auto retry = t.loop.run(t.store->claim(key_of("a", retry_body)));
        ASSERT_TRUE(retry) << retry_body;
        // "body-2" is the telling case: with the old entry still present it would be a conflict,
        // and "body-1" would join an owner that had already failed.
        EXPECT_STREQ(claim_kind(*retry), "owner") << retry_body;
        EXPECT_EQ(t.store->give_ups()->value(), 0u);
    }
    Owned t;
    std::optional<OwnerLease> empty;
    // An empty slot is allowed, so an error path need not know whether it still holds a lease.
    t.loop.run(abandon_held(empty));
    EXPECT_FALSE(empty);

    // Merely released, the lease gives up later: a retry that runs first still meets the entry.
    std::optional<std::expected<Claim, errors::PublicError>> early;
    {
        std::optional<OwnerLease> released(t.owner(key_of("b")));
        // Queued before the closing brace destroys `released`, so the claim runs ahead of the
        // give-up spawned there. It finds "b" in flight with the first body, hence the conflict
        // checked below.
        asio::co_spawn(t.loop.io, test::store_into(t.store->claim(key_of("b", "body-2")), &early), asio::detached);
    }
    t.loop.drain();
    ASSERT_TRUE(early);
    ASSERT_FALSE(*early);
    EXPECT_EQ(early->error().code, "idempotency_conflict");
}

TEST(ReplayLeases, ReleasedAfterItsRuntimeStoppedDoesNothing) {
    test::ManualClock clock;
    auto store = ReplayStore::create({}, clock.function());
    // On the heap so that this loop can be destroyed while the store lives on.
    auto gone = std::make_unique<test::Loop>();
    auto got = gone->run(store->claim(key_of("a")));
    ASSERT_TRUE(got);
    std::optional<OwnerLease> lease(std::move(std::get<Claim::Owner>(got->outcome).lease));
    // Stopping must come before the reset: the lease then finds a stopped context and queues
    // nothing, where a live one would have raised the count to 1.
    gone->io.stop();
    lease.reset();
    EXPECT_EQ(store->give_ups()->value(), 0u) << "refused, not counted";
    gone.reset();

    // A second loop is needed to ask the store anything, as the first is gone. The entry it finds
    // is still in flight, and since such entries do not expire, this store would go on holding the
    // key.
    test::Loop loop;
    EXPECT_EQ(loop.run(store->snapshot()).entries, 1u) << "the key stays behind at teardown";
}

// ---- the entry bound ----------------------------------------------------------------------

asio::awaitable<void> claim_many(std::shared_ptr<ReplayStore> store, std::string prefix, std::size_t n,
                                 std::vector<OwnerLease>* out) {
    for (std::size_t i = 0; i < n; ++i) {
        auto got = co_await store->claim(key_of(prefix + std::to_string(i)));
        // Ends quietly when a claim does not make an owner; callers notice by comparing the number
        // of leases with the number asked for.
        if (!got || !std::holds_alternative<Claim::Owner>(got->outcome)) co_return;
        out->push_back(std::move(std::get<Claim::Owner>(got->outcome).lease));
    }
}

TEST(ReplayEntryBound, FullOfInFlightEntriesRefusesANewKey) {
    Owned t;
    std::vector<OwnerLease> leases;
    // Room for all leases up front, so that the vector does not reallocate and move them while it
    // fills.
    leases.reserve(kMaxEntries);
    t.loop.run(claim_many(t.store, "k", kMaxEntries, &leases));
    // Without this check a shortfall in `claim_many` would leave free slots, and the refusal
    // expected below would fail for a misleading reason.
    ASSERT_EQ(leases.size(), kMaxEntries);

    auto refused = t.loop.run(t.store->claim(key_of("new")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), describe(window_full_error()));
    // A key already held still joins, and a conflict is still told apart from a full window.
    auto joined = t.loop.run(t.store->claim(key_of("k7")));
    ASSERT_TRUE(joined);
    EXPECT_STREQ(claim_kind(*joined), "join");
    auto conflict = t.loop.run(t.store->claim(key_of("k7", "body-2")));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, "idempotency_conflict");
    // The refusal, the join and the conflict have each left the number of entries as it was.
    EXPECT_EQ(t.snapshot().entries, kMaxEntries);

    // One slot freed by a give-up admits the new key.
    t.loop.run(leases.front().abandon());
    auto admitted = t.loop.run(t.store->claim(key_of("new")));
    ASSERT_TRUE(admitted);
    EXPECT_STREQ(claim_kind(*admitted), "owner");
}

TEST(ReplayEntryBound, ACompletedEntryMakesRoomBeforeAnyPendingOne) {
    Owned t;
    std::vector<OwnerLease> leases;
    leases.reserve(kMaxEntries);
    t.loop.run(claim_many(t.store, "k", kMaxEntries, &leases));
    ASSERT_EQ(leases.size(), kMaxEntries);
    // Two completed entries; the first is then used again, so the second is the older use.
    ASSERT_TRUE(t.loop.run(leases[10].complete(response_of_size(64))));
    ASSERT_TRUE(t.loop.run(leases[20].complete(response_of_size(64))));
    // The replay counts as a use and moves k10 behind k20 in eviction order, although k10
    // completed first.
    ASSERT_TRUE(t.loop.run(t.store->claim(key_of("k10"))));

    // The result has to stay in scope: it holds the lease for "new", and dropping it would queue a
    // give-up and free a slot that the later claims must find taken.
    auto admitted = t.loop.run(t.store->claim(key_of("new")));
    ASSERT_TRUE(admitted);
    EXPECT_STREQ(claim_kind(*admitted), "owner");
    auto snapshot = t.snapshot();
    // One out, one in: k20 was evicted for "new", which leaves k10 as the one completed entry.
    EXPECT_EQ(snapshot.entries, kMaxEntries);
    EXPECT_EQ(snapshot.completed, 1u);
    auto k10 = t.loop.run(t.store->claim(key_of("k10")));
    ASSERT_TRUE(k10);
    EXPECT_STREQ(claim_kind(*k10), "replay");

    // The last completed entry goes for the next key; after that only pending ones are left.
    auto second = t.loop.run(t.store->claim(key_of("new2")));
    // Making room for "new2" evicted k10, even though it had just been replayed; recent use orders
    // completed entries among themselves but does not put them ahead of pending ones.
    ASSERT_TRUE(second);
    EXPECT_STREQ(claim_kind(*second), "owner");
    auto third = t.loop.run(t.store->claim(key_of("new3")));
    ASSERT_FALSE(third);
    // All slots are now pending: the untouched k entries plus "new" and "new2". In-flight entries
    // are not evicted, so the claim is refused.
    EXPECT_EQ(third.error().code, "gateway_overloaded");
    EXPECT_EQ(t.snapshot().completed, 0u);
}

}  // namespace
}  // namespace qvn::replay
