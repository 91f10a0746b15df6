/*
 * Remembers which rungs refused injected log-probabilities and tells whether a route still has one
 * that may carry them. Recording and checking meet only in the locked set REFUSED, so both sides
 * must use keys built by rung_key. A rung whose URL, model or headers change gets a new key and is
 * tried afresh.
 */
#include "waterfall/ladder/logprob_refusals.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "failures/dialect.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace qvn::capture::logprobs {

namespace {

// The digest of the sorted headers in lowercase hex; libcrypto fails only when it cannot
// allocate, and the key then carries an empty digest (it still names the rung).
std::string header_digest(const waterfall::wire::DeploymentWire& rung) {
    // Sorting pointers leaves the rung's headers uncopied and makes the key independent of their
    // order.
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(rung.headers.size());
    for (const auto& header : rung.headers) sorted.push_back(&header);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return *a < *b; });

    // The length is explicit because a view made from the literal alone would stop at the zero
    // byte and be empty. The separator keeps "ab" with "c" apart from "a" with "bc".
    const std::string_view separator("\0", 1);
    std::vector<std::string_view> parts;
    parts.reserve(4 * sorted.size());
    for (const auto* header : sorted) parts.insert(parts.end(), {header->first, separator, header->second, separator});
    auto digest = sha256::of(parts);
    if (!digest) return {};
    std::string out;
    out.reserve(2 * digest->size());
    hex::append_lower(out, *digest);
    return out;
}

}  // namespace

bool RefusedRungs::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(std::string(key));
}

void RefusedRungs::insert(std::string key) {
    std::lock_guard lock(mutex_);
    if (keys_.size() >= kRefusedLimit) keys_.clear();
    keys_.insert(std::move(key));
}

std::size_t RefusedRungs::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

// Never destroyed, so code still running at process exit can use it.
RefusedRungs& REFUSED = *new RefusedRungs();

std::string rung_key(const waterfall::wire::DeploymentWire& rung) {
    std::string key;
    // 67 is three line feeds plus the 64 hex digits of a SHA-256.
    key.reserve(rung.deployment_id.size() + rung.url.size() + rung.model_id.size() + 67);
    key += rung.deployment_id;
    key += '\n';
    key += rung.url;
    key += '\n';
    key += rung.model_id;
    key += '\n';
    key += header_digest(rung);
    return key;
}

bool refused(std::string_view key) { return REFUSED.contains(key); }

void record_refused(std::string key) { REFUSED.insert(std::move(key)); }

bool route_may_inject(std::span<const waterfall::wire::DeploymentWire> route) {
    return std::any_of(route.begin(), route.end(), [](const waterfall::wire::DeploymentWire& rung) {
        const auto dialect = dialects::Dialect::from_str(rung.dialect);
        // The key comes last, since it costs a sort, a hash and the lock.
        return rung.capture_logprobs && !rung.billing_customer_managed && dialect &&
               *dialect == dialects::Dialect::openai_compatible && !rung.upstream_body && !refused(rung_key(rung));
    });
}

}  // namespace qvn::capture::logprobs
