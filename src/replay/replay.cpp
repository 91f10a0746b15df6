/*
 * Keeps a bounded table of keyed operations and decides for each claim whether the caller runs the
 * operation, waits for the request already running it, or gets a stored response. An owner's lease
 * calls back into the store to complete or abandon its entry, and the outcome reaches joiners
 * through that entry's watch cell. The table, its byte total and its counters are touched under
 * one asynchronous permit. A generation number ties a lease to the entry it created, so a late
 * call cannot disturb a successor under the same key. The replay key itself is read from a JSON
 * reply.
 */
#include "replay/replay.hpp"

#include "base/saturating.hpp"
#include "json/fault.hpp"
#include "json/record.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <string_view>
#include <unordered_map>

namespace qvn::replay {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kIdempotencyParam = "Idempotency-Key";
constexpr std::string_view kConflictCode = "idempotency_conflict";
constexpr std::string_view kUnavailableCode = "idempotency_replay_unavailable";
constexpr std::string_view kOverloadedCode = "gateway_overloaded";
constexpr std::string_view kApiErrorType = "api_error";

constexpr std::string_view kConflictMessage = "The caller operation was reused with a different request body.";
constexpr std::string_view kWindowFullMessage = "The bounded in-process replay window is full.";
constexpr std::string_view kTooLargeMessage = "The completed response exceeds the bounded replay cache.";
constexpr std::string_view kLostOwnershipMessage = "The keyed operation no longer belongs to this request.";
constexpr std::string_view kUnavailableMessage =
    "The original keyed request ended before publishing a replayable result.";

// The reply's key table: an object by these keys, or an array of the values in this order,
// whose last (the optional revision) may be left out.
constexpr std::array<std::string_view, 7> kReplayKeyNames = {
    "organization_id",         "identity_id",              "alias_revision_id", "surface",
    "caller_operation_sha256", "canonical_request_sha256", "guardrail_revision"};
// The position of a name in kReplayKeyNames is the index that read_replay_key_located passes to
// text or optional_text, so the two must change together.
constexpr json::RecordShape kReplayKeyShape{"a replay key", kReplayKeyNames, 6};

// Applied to the three 409 errors below; the 429 and 500 errors are returned as make built them.
errors::PublicError with_param(errors::PublicError error) {
    error.param = std::string(kIdempotencyParam);
    return error;
}

// The shifted seed takes part in each step, so the result depends on field order and the same two
// texts in swapped fields generally hash differently. A zero value still changes a zero seed: the
// result is then the constant.
void mix(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Covers the same seven fields as the defaulted operator==, so equal keys hash equally. A field
// added to ReplayKey belongs here too, or keys differing only in it will share a bucket.
std::size_t ReplayKeyHash::operator()(const ReplayKey& key) const noexcept {
    const std::hash<std::string_view> text;
    std::size_t seed = 0;
    mix(seed, text(key.organization_id));
    mix(seed, text(key.identity_id));
    mix(seed, text(key.alias_revision_id));
    mix(seed, text(key.surface));
    mix(seed, text(key.caller_operation_sha256));
    mix(seed, text(key.canonical_request_sha256));
    // An absent revision hashes apart from an empty one.
    mix(seed, key.guardrail_revision ? text(*key.guardrail_revision) + 1 : 0);
    return seed;
}

// Leaves out the request digest and the guardrail revision. claim relies on the first omission to
// notice a reused operation with another body.
bool same_caller_operation(const ReplayKey& a, const ReplayKey& b) {
    return a.organization_id == b.organization_id && a.identity_id == b.identity_id &&
           a.alias_revision_id == b.alias_revision_id && a.surface == b.surface &&
           a.caller_operation_sha256 == b.caller_operation_sha256;
}

std::expected<ReplayKey, json::Fault> read_replay_key_located(const boost::json::value& value) {
    auto record = json::Record::open(value, kReplayKeyShape);
    if (!record) return std::unexpected(json::fault_of(std::move(record.error())));
    ReplayKey key;
    json::Assign assign;
    // Faults collect in assign and are checked once after all seven fields, so key may be partly
    // filled until then; it is returned only when ok() holds.
    assign(key.organization_id, record->text(0))(key.identity_id, record->text(1));
    assign(key.alias_revision_id, record->text(2))(key.surface, record->text(3));
    assign(key.caller_operation_sha256, record->text(4))(key.canonical_request_sha256, record->text(5));
    assign(key.guardrail_revision, record->optional_text(6));
    if (!assign.ok()) return std::unexpected(std::move(assign.fault()));
    return key;
}

std::expected<ReplayKey, std::string> read_replay_key(const boost::json::value& value) {
    auto key = read_replay_key_located(value);
    if (!key) {
        // Written before the next line moves the text out of the fault.
        json::write_refused_reply(kClaimScopeMethod, key.error());
        return std::unexpected(std::move(key.error().text));
    }
    return std::move(*key);
}

namespace {

// Counts names and values without separators: "text/plain" with one header "x-id" of value "abc"
// costs 10 + 4 + 3 = 17. The sums saturate so that a huge total cannot wrap to a small one and
// slip under the byte limit.
std::uint64_t header_bytes(std::string_view content_type,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    std::uint64_t size = content_type.size();
    for (const auto& [name, value] : headers) size = saturating::add(size, saturating::add(name.size(), value.size()));
    return size;
}

}  // namespace

std::uint64_t CachedResponse::size() const {
    return saturating::add(header_bytes(content_type, headers), body.size());
}

// Uses the same header count as CachedResponse::size, which keeps the two in step. With 17 header
// bytes and a limit of 1000 the body may take 983; the full size is then exactly 1000, which
// complete accepts because it refuses only larger ones.
std::uint64_t body_budget(std::string_view content_type,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::uint64_t max_bytes) {
    return saturating::sub(max_bytes, header_bytes(content_type, headers));
}

errors::PublicError idempotency_conflict_error() {
    return with_param(
        errors::PublicError::make(409, kConflictCode, kConflictMessage, errors::default_error_type()));
}

errors::PublicError window_full_error() {
    return errors::PublicError::make(429, kOverloadedCode, kWindowFullMessage, kApiErrorType);
}

// Shares its code with replay_unavailable_error; the status, 500 against 409, and the message tell
// them apart.
errors::PublicError response_too_large_error() {
    return errors::PublicError::make(500, kUnavailableCode, kTooLargeMessage, kApiErrorType);
}

// Same status and code as idempotency_conflict_error, so only the message separates a lost lease
// from a reused key.
errors::PublicError lost_ownership_error() {
    return with_param(
        errors::PublicError::make(409, kConflictCode, kLostOwnershipMessage, errors::default_error_type()));
}

errors::PublicError replay_unavailable_error() {
    return with_param(errors::PublicError::make(409, kUnavailableCode, kUnavailableMessage, kApiErrorType));
}

// ---- store state -------------------------------------------------------------------------

struct ReplayStore::Entry {
    explicit Entry(std::pair<rt::watch::Sender<PublishState>, rt::watch::Receiver<PublishState>> cell)
        : publisher(std::move(cell.first)), subscription(std::move(cell.second)) {}

    SharedResponse response;  // absent while in flight
    std::uint64_t size = 0;   // charged to the budget once completed
    // A stamp from Inner::clock, not a time: the smallest one among completed entries is evicted
    // first.
    std::uint64_t last_used = 0;
    // Copied into the owner's lease and compared on completion and give-up.
    std::uint64_t generation = 0;
    // Set at the claim and again on completion, but consulted only once a response is present.
    rt::Instant expires_at{};
    // Dropping the publishing side closes the cell for its joiners.
    rt::watch::Sender<PublishState> publisher;
    // Never waited on: the receiving end every joiner is cloned from. Holding it keeps a
    // publication in the cell even when no joiner listens.
    rt::watch::Receiver<PublishState> subscription;
};

struct ReplayStore::Inner {
    std::unordered_map<ReplayKey, Entry, ReplayKeyHash> entries;
    // The sum of size over the entries. In-flight ones add zero, so code that erases a completed
    // entry must subtract its size first.
    std::uint64_t bytes = 0;
    std::uint64_t clock = 0;
    // Only grows, even when entries go away, so a key claimed again gets a number that its former
    // lease does not hold.
    std::uint64_t next_generation = 0;
};

// The store has to live in a shared_ptr, because claim calls shared_from_this, which throws when
// no shared_ptr owns the object.
std::shared_ptr<ReplayStore> ReplayStore::create(ReplayLimits limits, NowFunction now,
                                                 std::shared_ptr<rt::TaskCounter> give_ups) {
    return std::make_shared<ReplayStore>(limits, std::move(now), std::move(give_ups));
}

ReplayStore::ReplayStore(ReplayLimits limits, NowFunction now, std::shared_ptr<rt::TaskCounter> give_ups)
    : limits_(limits),
      now_(now ? std::move(now) : NowFunction([] { return rt::Clock::now(); })),
      give_ups_(give_ups ? std::move(give_ups) : std::make_shared<rt::TaskCounter>()),
      lock_(rt::Semaphore::create(1)),
      inner_(std::make_unique<Inner>()) {}

// Defined here, where Inner is complete, since destroying the unique_ptr needs the full type.
ReplayStore::~ReplayStore() = default;

rt::Instant ReplayStore::now() const { return now_(); }

void ReplayStore::remove(Inner& inner, const ReplayKey& key) {
    auto it = inner.entries.find(key);
    if (it == inner.entries.end()) return;
    inner.bytes = saturating::sub(inner.bytes, it->second.size);
    inner.entries.erase(it);
}

// Scans the whole table and returns a copy of the key, because callers go on to erase the entry
// that holds the original.
std::optional<ReplayKey> ReplayStore::oldest_completed(const Inner& inner) {
    const ReplayKey* oldest = nullptr;
    std::uint64_t stamp = 0;
    for (const auto& [key, entry] : inner.entries) {
        if (!entry.response) continue;
        if (!oldest || entry.last_used < stamp) {
            oldest = &key;
            stamp = entry.last_used;
        }
    }
    if (!oldest) return std::nullopt;
    return *oldest;
}

void ReplayStore::evict_completed(Inner& inner, std::size_t max_entries, std::uint64_t max_bytes) {
    // With a limit of 100 bytes and completed sizes 40, 30 and 50, oldest first, the total of 120
    // drops to 80 after one removal and the loop ends.
    while (inner.entries.size() > max_entries || inner.bytes > max_bytes) {
        auto oldest = oldest_completed(inner);
        if (!oldest) return;
        remove(inner, *oldest);
    }
}

// ---- claim -------------------------------------------------------------------------------

asio::awaitable<std::expected<Claim, errors::PublicError>> ReplayStore::claim(ReplayKey key) {
    // A released lease gives its key up on the runtime that claimed it.
    rt::Spawner spawner(co_await asio::this_coro::executor);
    // Held until the coroutine finishes. Nothing below suspends, so the sweep, the conflict check
    // and the insertion act as one step for other store calls.
    rt::Permit held = co_await lock_->acquire();
    // Read after the permit arrives, so time spent queueing for it counts towards expiry.
    const rt::Instant now = this->now();
    Inner& inner = *inner_;

    // Completed entries past their time are swept; in-flight ones never expire.
    for (auto it = inner.entries.begin(); it != inner.entries.end();) {
        // An entry is already expired at the exact instant of its deadline. The erase is done in
        // place, not through remove, because the loop needs the iterator that erase returns.
        if (it->second.response && it->second.expires_at <= now) {
            inner.bytes = saturating::sub(inner.bytes, it->second.size);
            it = inner.entries.erase(it);
        } else {
            ++it;
        }
    }

    // A lookup cannot find a conflict, since a different request digest makes a different map key;
    // hence the full scan. It runs after the sweep, so an expired response no longer blocks reuse
    // of its operation, while in-flight entries do count.
    for (const auto& [existing, entry] : inner.entries) {
        (void)entry;
        if (same_caller_operation(existing, key) &&
            existing.canonical_request_sha256 != key.canonical_request_sha256) {
            co_return std::unexpected(idempotency_conflict_error());
        }
    }

    // Needs all seven fields to match. A key that differs only in its guardrail revision passes
    // the conflict check, misses here and gets an entry of its own.
    if (auto it = inner.entries.find(key); it != inner.entries.end()) {
        Entry& entry = it->second;
        entry.last_used = ++inner.clock;
        // The use stamp has moved but expires_at has not: a replay protects the response from
        // eviction without lengthening its life, which runs from completion.
        if (entry.response) co_return Claim{Claim::Replay{entry.response}};
        co_return Claim{Claim::Join{Joiner(rt::watch::Receiver<PublishState>(entry.subscription))}};
    }

    // Makes room before inserting, so the new entry keeps the count within the limit. With a limit
    // of 2, one completed and one in-flight entry, the completed one goes and the claim succeeds;
    // with two in flight nothing can be removed and the caller gets 429.
    while (inner.entries.size() >= limits_.max_entries) {
        auto oldest = oldest_completed(inner);
        if (!oldest) co_return std::unexpected(window_full_error());
        remove(inner, *oldest);
    }

    const std::uint64_t stamp = ++inner.clock;
    const std::uint64_t generation = ++inner.next_generation;
    // The key is copied into the map because the lease takes the original below. The lookup above
    // missed under the same permit, so the insertion takes place.
    auto [slot, inserted] = inner.entries.try_emplace(key, rt::watch::make(PublishState{}));
    (void)inserted;
    Entry& entry = slot->second;
    entry.last_used = stamp;
    entry.generation = generation;
    entry.expires_at = rt::deadline_after(limits_.ttl, now);

    evict_completed(inner, limits_.max_entries, limits_.max_bytes);
    // The lease holds a shared reference, which keeps the store alive for as long as an owner may
    // still report back.
    co_return Claim{Claim::Owner{OwnerLease(std::move(key), shared_from_this(), generation, std::move(spawner))}};
}

// ---- completion and give-up --------------------------------------------------------------

asio::awaitable<ReplayStore::CompleteOutcome> ReplayStore::complete_entry(const ReplayKey& key,
                                                                          std::uint64_t generation,
                                                                          SharedResponse response,
                                                                          std::uint64_t size) {
    rt::Permit held = co_await lock_->acquire();
    const rt::Instant now = this->now();
    Inner& inner = *inner_;
    auto it = inner.entries.find(key);
    // Lost when the entry is gone, belongs to a later claim or already has a response. If
    // generation 4 was abandoned and a retry now owns the key as generation 5, a completion
    // carrying 4 stops here and leaves the retry's entry alone.
    if (it == inner.entries.end() || it->second.generation != generation || it->second.response) {
        co_return CompleteOutcome::lost;
    }
    Entry& entry = it->second;
    // Must equal the amount added to inner.bytes below, as removal subtracts this figure.
    entry.size = size;
    entry.expires_at = rt::deadline_after(limits_.ttl, now);
    entry.response = response;
    // Under the lock: a claim after this one replays instead of joining.
    entry.publisher.send(PublishState{PublishState::Kind::Completed, std::move(response)});
    inner.bytes = saturating::add(inner.bytes, size);
    entry.last_used = ++inner.clock;
    // The newest stamp and a size within the budget: the trim never takes this entry.
    evict_completed(inner, limits_.max_entries, limits_.max_bytes);
    co_return CompleteOutcome::stored;
}

// The key is taken by value, so it lives in the coroutine frame and stays valid while this waits
// for the permit.
asio::awaitable<void> ReplayStore::abandon_entry(ReplayKey key, std::uint64_t generation) {
    rt::Permit held = co_await lock_->acquire();
    Inner& inner = *inner_;
    auto it = inner.entries.find(key);
    // A late give-up changes nothing: a response already stored stays available for replay, and a
    // newer generation keeps its entry.
    if (it == inner.entries.end() || it->second.generation != generation || it->second.response) co_return;
    // Joiners see Abandoned, then the cell closes with the entry (an in-flight entry costs no bytes).
    it->second.publisher.send(PublishState{PublishState::Kind::Abandoned, nullptr});
    inner.entries.erase(it);
}

asio::awaitable<ReplayStore::Snapshot> ReplayStore::snapshot() {
    rt::Permit held = co_await lock_->acquire();
    Snapshot out;
    out.entries = inner_->entries.size();
    out.bytes = inner_->bytes;
    for (const auto& [key, entry] : inner_->entries) {
        (void)key;
        if (entry.response) ++out.completed;
    }
    co_return out;
}

// ---- lease -------------------------------------------------------------------------------

namespace {

// The detached give-up of a released lease: holds its own reference to the store.
asio::awaitable<void> give_up_key(std::shared_ptr<ReplayStore> store, ReplayKey key, std::uint64_t generation) {
    // The parameters are copies held in this coroutine's frame, so the lease that started the task
    // may be gone before it runs.
    co_await store->abandon_entry(std::move(key), generation);
}

}  // namespace

OwnerLease::OwnerLease(ReplayKey key, std::shared_ptr<ReplayStore> store, std::uint64_t generation,
                       rt::Spawner spawner)
    : key_(std::move(key)), store_(std::move(store)), generation_(generation), spawner_(std::move(spawner)) {}

OwnerLease::OwnerLease(OwnerLease&& other) noexcept
    : key_(std::move(other.key_)),
      store_(std::move(other.store_)),
      generation_(other.generation_),
      finished_(other.finished_),
      spawner_(std::move(other.spawner_)) {
    // Together with the emptied store_, this stops the moved-from lease from giving up a key that
    // the new lease now owns.
    other.finished_ = true;
}

OwnerLease::~OwnerLease() {
    // A destructor cannot wait for the store's lock, so the work is handed to a task. Until that
    // task runs, a new claim of the key still joins the old entry and then learns that it was
    // abandoned.
    if (!store_ || finished_) return;
    try {
        // Refused once the runtime has stopped: at teardown the key simply stays behind.
        spawner_.spawn(store_->give_ups(), give_up_key(store_, key_, generation_));
    } catch (...) {
        // Only memory exhaustion reaches here; a release must not throw.
    }
}

asio::awaitable<std::expected<void, errors::PublicError>> OwnerLease::complete(CachedResponse response) {
    if (!store_) co_return std::unexpected(lost_ownership_error());
    // Measured before the response is moved into shared storage.
    const std::uint64_t size = response.size();
    // A response of exactly max_bytes is accepted. A larger one gives the key up first, so joiners
    // are told that no answer will come instead of waiting on.
    if (size > store_->limits().max_bytes) {
        co_await store_->abandon_entry(key_, generation_);
        finished_ = true;
        co_return std::unexpected(response_too_large_error());
    }
    // One immutable object serves the entry, its joiners and later replays, so the body is not
    // copied for each.
    auto shared = std::make_shared<const CachedResponse>(std::move(response));
    const auto outcome = co_await store_->complete_entry(key_, generation_, std::move(shared), size);
    // Set only after the wait. If the wait throws or the coroutine is destroyed midway, the
    // destructor still gives the key up, and abandon_entry ignores that request if the response
    // was stored after all.
    finished_ = true;
    if (outcome == ReplayStore::CompleteOutcome::lost) co_return std::unexpected(lost_ownership_error());
    co_return std::expected<void, errors::PublicError>{};
}

asio::awaitable<void> OwnerLease::abandon() {
    if (!store_) co_return;
    co_await store_->abandon_entry(key_, generation_);
    finished_ = true;
}

asio::awaitable<void> abandon_held(std::optional<OwnerLease>& lease_slot) {
    // The slot is emptied before the wait, so code that looks at it meanwhile finds no lease. The
    // local lease lives in the coroutine frame and still gives the key up from its destructor if
    // the wait is cut short.
    std::optional<OwnerLease> lease = std::exchange(lease_slot, std::nullopt);
    if (lease) co_await lease->abandon();
}

// ---- joiner ------------------------------------------------------------------------------

namespace {

asio::awaitable<std::expected<SharedResponse, errors::PublicError>> wait_for_owner(
    rt::watch::Receiver<PublishState> receiver) {
    for (;;) {
        // Looks at the current state before waiting, so a result published before the joiner got
        // here is returned at once. Reading also marks the value as seen, which makes changed()
        // below wait for a newer one.
        const PublishState state = receiver.borrow_and_update();
        switch (state.kind) {
        case PublishState::Kind::Completed:
            // A completion without a response becomes an error, so a successful result carries a
            // non-null pointer.
            if (state.response) co_return state.response;
            co_return std::unexpected(replay_unavailable_error());
        case PublishState::Kind::Abandoned:
            co_return std::unexpected(replay_unavailable_error());
        case PublishState::Kind::Pending:
            break;
        }
        // Closed without a new value: the entry went away unpublished.
        if (!co_await receiver.changed()) co_return std::unexpected(replay_unavailable_error());
    }
}

}  // namespace

asio::awaitable<std::expected<SharedResponse, errors::PublicError>> Joiner::result() && {
    // Not a coroutine itself: the receiver moves into wait_for_owner's parameter right away, so
    // the awaitable does not depend on the Joiner staying alive.
    return wait_for_owner(std::move(receiver_));
}

}  // namespace qvn::replay
