/*
 * Remembers, for the life of the process, the rungs recorded as having refused, and tells whether
 * a route still has a rung worth injecting into. A rung is reduced to a text key by rung_key,
 * record_refused stores that key in the shared mutex-guarded set, and route_may_inject builds the
 * same key again to look it up. Both sides must therefore build keys the same way.
 */
#include "waterfall/logprob_refusals.hpp"

#include "failures/dialect.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace qvn::capture::logprobs {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The digest of the sorted headers in lowercase hex; libcrypto fails only when it cannot
// allocate, and the key then carries an empty digest (it still names the rung).
std::string header_digest(const waterfall::wire::DeploymentWire& rung) {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(rung.headers.size());
    for (const auto& header : rung.headers) sorted.push_back(&header);
    // Sorted by name, then value, so the same headers in another order give the same key.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return *a < *b; });

    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    // The zero byte after each name and value keeps pairs apart: "ab" with "c" would otherwise
    // hash like "a" with "bc".
    const unsigned char separator = 0;
    for (const auto* header : sorted) {
        if (EVP_DigestUpdate(context.get(), header->first.data(), header->first.size()) != 1 ||
            EVP_DigestUpdate(context.get(), &separator, 1) != 1 ||
            EVP_DigestUpdate(context.get(), header->second.data(), header->second.size()) != 1 ||
            EVP_DigestUpdate(context.get(), &separator, 1) != 1) {
            return {};
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 32) return {};
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHexDigits[digest[i] >> 4];
        hex += kHexDigits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace

bool RefusedRungs::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(std::string(key));
}

void RefusedRungs::insert(std::string key) {
    std::lock_guard lock(mutex_);
    // A full set is emptied whole before the insert, so memory stays bounded and forgotten rungs
    // count as not refused until recorded again.
    if (keys_.size() >= kRefusedLimit) keys_.clear();
    keys_.insert(std::move(key));
}

std::size_t RefusedRungs::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

// Never deleted, so calls made during static destruction still find a live set.
RefusedRungs& REFUSED = *new RefusedRungs();

std::string rung_key(const waterfall::wire::DeploymentWire& rung) {
    std::string key;
    // 67 is the three newlines plus the 64 hex digits of a SHA-256 digest.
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
        // The refusal lookup comes last because it hashes the headers and takes the lock.
        return rung.capture_logprobs && !rung.billing_customer_managed && dialect &&
               *dialect == dialects::Dialect::openai_compatible && !rung.upstream_body && !refused(rung_key(rung));
    });
}

}  // namespace qvn::capture::logprobs
