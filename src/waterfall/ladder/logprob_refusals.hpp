// The rungs whose provider refused the log-probabilities the gateway added to a request: while a
// rung's key is held here, no attempt on it adds them again. Process-wide, never persisted.
#pragma once
#include "admission/wire.hpp"

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qvn::capture::logprobs {

// At this many keys the set is emptied before the next one is added.
inline constexpr std::size_t kRefusedLimit = 4'096;

// The text added to a rung's idempotency key for a request carrying injected log-probabilities.
inline constexpr std::string_view kInjectedKeySuffix = ".logprobs";

// A set of rung keys behind one lock, held only for one lookup or one insertion.
class RefusedRungs {
public:
    RefusedRungs() = default;
    RefusedRungs(const RefusedRungs&) = delete;
    RefusedRungs& operator=(const RefusedRungs&) = delete;

    bool contains(std::string_view key) const;
    // Empties the set first when it holds kRefusedLimit keys or more.
    void insert(std::string key);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
};

// The one process-wide set: created at start-up and never freed.
extern RefusedRungs& REFUSED;

// deployment id, url and model id, each followed by a line feed, then the lowercase hex SHA-256
// of the headers sorted by name then value, each name and value followed by a zero byte: header
// values enter the key only through the digest.
std::string rung_key(const waterfall::wire::DeploymentWire& rung);

// The key is in REFUSED.
bool refused(std::string_view key);
// Adds the key to REFUSED.
void record_refused(std::string key);

// Some rung of the route may carry injected log-probabilities: it captures them, its billing is
// not the customer's, it speaks the OpenAI-compatible dialect with a JSON body, and its key is
// not refused.
bool route_may_inject(std::span<const waterfall::wire::DeploymentWire> route);

}  // namespace qvn::capture::logprobs
