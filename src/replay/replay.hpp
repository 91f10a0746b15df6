// The in-process idempotency store: one keyed operation runs once within a bounded window. The
// first claim of a key owns it, claims arriving while it runs join and wait for its answer, later
// ones are answered from the stored response, and a reuse with another request body is refused.
#pragma once
#include "failures/errors.hpp"
#include "json/fault.hpp"
#include "rt/semaphore.hpp"
#include "rt/spawner.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
#include "rt/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::replay {

// The store's fixed bounds.
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::uint64_t kMaxBytes = 67'108'864;
inline constexpr rt::Duration kTimeToLive = std::chrono::seconds(86'400);

// The identity of one keyed operation as the control plane scoped it; compared byte for byte.
struct ReplayKey {
    std::string organization_id;
    std::string identity_id;
    std::string alias_revision_id;
    std::string surface;
    std::string caller_operation_sha256;
    std::string canonical_request_sha256;
    std::optional<std::string> guardrail_revision;

    friend bool operator==(const ReplayKey&, const ReplayKey&) = default;
};

struct ReplayKeyHash {
    std::size_t operator()(const ReplayKey& key) const noexcept;
};

// The first five fields agree: both keys name the same caller operation.
bool same_caller_operation(const ReplayKey& a, const ReplayKey& b);

// The method whose reply a replay key is, as the refusal line names it (the route's own
// constant names the call).
inline constexpr std::string_view kClaimScopeMethod = "claim_scope";

// The `claim_scope` answer: an object with the six required texts and `guardrail_revision` as
// text, null or absent, other keys ignored; or, as any record, an array of the seven values in
// the order of the fields above (the last may be left out). The error text is for tests only;
// a refusal writes the diagnostic line that names the member at fault.
std::expected<ReplayKey, std::string> read_replay_key(const boost::json::value& value);
// The same reader, silent, with the refusal placed.
std::expected<ReplayKey, json::Fault> read_replay_key_located(const boost::json::value& value);

// A finished HTTP response kept for replay; immutable and shared once published.
struct CachedResponse {
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // sorted by name, then value
    std::string body;
    std::uint16_t status = 200;

    // What it costs the byte budget: content type, every header name and value, body.
    std::uint64_t size() const;
};
using SharedResponse = std::shared_ptr<const CachedResponse>;

// The bytes a response's body may take so that the whole response stays within `max_bytes`:
// a keyed stream sizes its copy of the sent frames with this, so a copy that fits is never
// refused by `complete` afterwards. Zero when the content type and headers alone exceed it.
std::uint64_t body_budget(std::string_view content_type, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::uint64_t max_bytes = kMaxBytes);

// What an entry's owner has published, as its joiners see it.
struct PublishState {
    enum class Kind : std::uint8_t { Pending, Completed, Abandoned };
    Kind kind = Kind::Pending;
    SharedResponse response;  // set with Completed
};

// The shared public errors of the store (each given its param).
errors::PublicError idempotency_conflict_error();  // 409, claim: other body for the same operation
errors::PublicError window_full_error();           // 429, claim: every entry in flight
errors::PublicError response_too_large_error();    // 500, complete: over the byte budget
errors::PublicError lost_ownership_error();        // 409, complete: the entry is not this lease's
errors::PublicError replay_unavailable_error();    // 409, joiner: the owner ended without a result

class ReplayStore;

// A request's ownership of one key, held by exactly one holder at a time. Released unfinished,
// it gives the key up in a detached task on the runtime it was claimed on, never waiting itself.
class OwnerLease {
public:
    OwnerLease(OwnerLease&& other) noexcept;
    OwnerLease& operator=(OwnerLease&&) = delete;
    OwnerLease(const OwnerLease&) = delete;
    OwnerLease& operator=(const OwnerLease&) = delete;
    ~OwnerLease();

    // Publishes the finished answer to the joiners and stores it for replay. Finishes the lease
    // whatever the outcome.
    boost::asio::awaitable<std::expected<void, errors::PublicError>> complete(CachedResponse response);
    // Gives the key up: joiners learn at once that no answer will come. Finishes the lease.
    boost::asio::awaitable<void> abandon();

    const ReplayKey& key() const { return key_; }
    std::uint64_t generation() const { return generation_; }
    bool finished() const { return finished_; }

private:
    friend class ReplayStore;
    OwnerLease(ReplayKey key, std::shared_ptr<ReplayStore> store, std::uint64_t generation, rt::Spawner spawner);

    ReplayKey key_;
    std::shared_ptr<ReplayStore> store_;  // empty once moved from
    std::uint64_t generation_ = 0;
    bool finished_ = false;
    rt::Spawner spawner_;
};

// A wait on another request's keyed operation: a subscription to its entry's cell. It holds no
// reference to the entry; dropping it changes nothing in the store.
class Joiner {
public:
    explicit Joiner(rt::watch::Receiver<PublishState> receiver) : receiver_(std::move(receiver)) {}
    Joiner(Joiner&&) noexcept = default;

    // Consumes the joiner: the owner's published response, or 409 replay-unavailable when it
    // gave up or its entry went away.
    boost::asio::awaitable<std::expected<SharedResponse, errors::PublicError>> result() &&;

private:
    rt::watch::Receiver<PublishState> receiver_;
};

struct Claim {
    struct Owner {
        OwnerLease lease;
    };
    struct Join {
        Joiner joiner;
    };
    struct Replay {
        SharedResponse response;
    };
    std::variant<Owner, Join, Replay> outcome;
};

// Every path that answers an error while the request owns a key gives the key up through this
// and waits for it before the answer leaves, so a quick retry of the same operation starts a new
// owner instead of meeting the old entry. An empty slot does nothing; the slot is empty after.
boost::asio::awaitable<void> abandon_held(std::optional<OwnerLease>& lease_slot);

struct ReplayLimits {
    std::size_t max_entries = kMaxEntries;
    std::uint64_t max_bytes = kMaxBytes;
    rt::Duration ttl = kTimeToLive;
};

// The monotonic clock the store reads once per operation; tests give their own.
using NowFunction = std::function<rt::Instant()>;

class ReplayStore : public std::enable_shared_from_this<ReplayStore> {
public:
    // `give_ups` counts the detached give-ups of released leases while they run (the server's
    // in-flight counter); without one the store keeps its own.
    static std::shared_ptr<ReplayStore> create(ReplayLimits limits = {}, NowFunction now = {},
                                               std::shared_ptr<rt::TaskCounter> give_ups = {});

    // Once per keyed request, before admission.
    boost::asio::awaitable<std::expected<Claim, errors::PublicError>> claim(ReplayKey key);

    // Removes the in-flight entry of this key and generation, publishing Abandoned; anything else
    // (no entry, another owner's generation, a completed entry) is left alone.
    boost::asio::awaitable<void> abandon_entry(ReplayKey key, std::uint64_t generation);

    const ReplayLimits& limits() const { return limits_; }
    const std::shared_ptr<rt::TaskCounter>& give_ups() const { return give_ups_; }

    // For tests and diagnostics: a consistent reading under the lock.
    struct Snapshot {
        std::size_t entries = 0;
        std::size_t completed = 0;
        std::uint64_t bytes = 0;
    };
    boost::asio::awaitable<Snapshot> snapshot();

    struct Entry;
    struct Inner;

    ReplayStore(ReplayLimits limits, NowFunction now, std::shared_ptr<rt::TaskCounter> give_ups);
    ~ReplayStore();
    ReplayStore(const ReplayStore&) = delete;
    ReplayStore& operator=(const ReplayStore&) = delete;

private:
    friend class OwnerLease;

    enum class CompleteOutcome : std::uint8_t { stored, lost };
    // The locked part of `complete`.
    boost::asio::awaitable<CompleteOutcome> complete_entry(const ReplayKey& key, std::uint64_t generation,
                                                           SharedResponse response, std::uint64_t size);
    // With the lock held: removes least recently used completed entries while either bound is
    // passed, stopping when none is left.
    void evict_completed(Inner& inner, std::size_t max_entries, std::uint64_t max_bytes);
    // With the lock held: the completed entry with the smallest use stamp (the first one found
    // among equals), or none.
    static std::optional<ReplayKey> oldest_completed(const Inner& inner);
    static void remove(Inner& inner, const ReplayKey& key);
    rt::Instant now() const;

    const ReplayLimits limits_;
    const NowFunction now_;
    const std::shared_ptr<rt::TaskCounter> give_ups_;
    // The one asynchronous lock over `inner_`: a single permit, queued in arrival order; no store
    // operation waits on anything else while holding it.
    const std::shared_ptr<rt::Semaphore> lock_;
    std::unique_ptr<Inner> inner_;
};

}  // namespace qvn::replay
