// Encrypted-reasoning repair: after a provider refuses an encrypted reasoning payload it cannot
// verify, the rung's request is retried without its encrypted reasoning items, and the refused
// payloads are remembered per caller scope so that the next request does not send them again.
#pragma once
#include "admission/wire.hpp"
#include "failures/errors.hpp"
#include "rt/time.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvn::replay_repair {

// Bounds of the digest memory.
inline constexpr std::size_t kMaxDigests = 100'000;
inline constexpr std::size_t kMaxOrder = 200'000;
// A remembered digest is fresh for this long after it was last remembered or hit (inclusive).
inline constexpr rt::Duration kFreshFor = std::chrono::seconds(1800);

// The diagnostic event of an accepted stripped request.
inline constexpr std::string_view kStrippedEvent = "encrypted_reasoning_stripped";

// SHA-256 over the caller scope, one zero byte and the encrypted content. Never written anywhere.
using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
};

// The `encrypted_content` texts of the payload's encrypted reasoning items (objects of `input`
// with `type` "reasoning" and a text `encrypted_content`), in order; none when the payload is not
// an object or its `input` is not an array.
std::vector<std::string> encrypted_payloads(const boost::json::value& payload);

Digest payload_digest(std::string_view caller_scope, std::string_view payload);

struct Remembered {
    std::uint64_t sequence = 0;  // the memory's insertion number of this digest
    rt::Instant remembered_at{};  // the last remembering or proactive hit
};

struct MemoryState {
    std::deque<std::pair<Digest, std::uint64_t>> order;  // (digest, sequence) in insertion order
    std::unordered_map<Digest, Remembered, DigestHash> digests;
    std::uint64_t next_sequence = 0;
};

// The remembered digests behind one blocking lock, held only for map and queue work.
class ReplayRepairMemory {
public:
    ReplayRepairMemory() = default;
    ReplayRepairMemory(const ReplayRepairMemory&) = delete;
    ReplayRepairMemory& operator=(const ReplayRepairMemory&) = delete;

    // A held digest no older than kFreshFor is refreshed and true; a stale one is forgotten
    // (its place in the order stays) and false.
    bool take_fresh(const Digest& digest, rt::Instant now);
    // Remembers each digest (a known one is only refreshed), then trims to the bounds.
    void remember(const std::vector<Digest>& digests, rt::Instant now);

    // For tests: the sizes of the map and the order, and whether a digest is held.
    std::size_t digest_count() const;
    std::size_t order_count() const;
    bool holds(const Digest& digest) const;

private:
    mutable std::mutex mutex_;
    MemoryState state_;
};

// The one process-wide memory: created at start-up and never freed, so interpreter shutdown
// cannot destroy it under a running request.
extern ReplayRepairMemory& MEMORY;

// Where the repair remembers and what time it reads; the process-wide memory and the monotonic
// clock unless a test gives its own.
struct RepairContext {
    ReplayRepairMemory* memory = nullptr;
    std::function<rt::Instant()> now;
};

// The repair state of one attempt. It refers to the rung and to the rung's stripped-payload slot
// (one per rung for the whole request, kept by the attempt ladder); both must outlive it.
// Released after the provider accepted a stripped request, it counts the strip and writes one
// "encrypted_reasoning_stripped" line.
class AttemptRepair {
public:
    // Prepares the attempt before its request is signed: strips, in advance, the encrypted
    // reasoning items whose digests are remembered and fresh for the caller scope, or takes the
    // rung's earlier stripped payload. `follows_repair`: the ladder starts this attempt right
    // after a reactive repair.
    AttemptRepair(std::optional<std::string> caller_scope, std::string request_id,
                  const waterfall::wire::DeploymentWire& rung, std::optional<boost::json::value>& stripped_body,
                  bool follows_repair, RepairContext context = {});
    // The same, by the system's name (the result is built in place).
    static AttemptRepair begin(std::optional<std::string> caller_scope, std::string request_id,
                               const waterfall::wire::DeploymentWire& rung,
                               std::optional<boost::json::value>& stripped_body, bool follows_repair,
                               RepairContext context = {});

    AttemptRepair(const AttemptRepair&) = delete;
    AttemptRepair& operator=(const AttemptRepair&) = delete;
    ~AttemptRepair();

    // The payload this attempt sends: the rung's stripped payload when set, else its
    // `upstream_payload` (a rung with `upstream_body` sends that text instead).
    const boost::json::value& payload() const;
    // The provider answered with a success status.
    void mark_accepted() { accepted_ = true; }
    // After a non-success answer, or a stream that failed before commit with no refusal among
    // its events: true when the payload was stripped and a retry is worthwhile.
    bool repair_after(const errors::Failure& failure);

    // The body sent is a stripped one: the served headers report the repair.
    bool stripped() const { return stripped_; }
    bool proactive() const { return proactive_; }
    bool reactive() const { return reactive_; }
    bool accepted() const { return accepted_; }
    std::uint64_t proactive_strips() const { return proactive_strips_; }
    std::uint64_t reactive_strips() const { return reactive_strips_; }

private:
    void strip_proactively();
    rt::Instant now() const;
    ReplayRepairMemory& memory() const;

    std::optional<std::string> caller_scope_;
    std::string request_id_;
    std::uint64_t proactive_strips_ = 0;
    std::uint64_t reactive_strips_ = 0;
    const waterfall::wire::DeploymentWire& rung_;
    std::optional<boost::json::value>& stripped_body_;
    RepairContext context_;
    bool stripped_ = false;
    bool proactive_ = false;
    bool reactive_ = false;
    bool accepted_ = false;
};

// The payloads a refusal names: those matching the fragment the provider quoted between
// "The encrypted content " and " could not be verified" (split at its first "..." into a prefix
// and a suffix); every payload when the detail quotes none or none matches.
std::vector<std::string> refused_payloads(const std::vector<std::string>& payloads,
                                          const std::optional<std::string>& provider_detail);

}  // namespace qvn::replay_repair
