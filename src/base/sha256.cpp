/*
 * Computes SHA-256 over the parts as one continuous message, so "ab", "c" and "a", "bc" give the
 * same digest. The algorithm is shared by all threads, while each thread reuses its own context.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <memory>

namespace qvn::sha256 {
namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A one-shot digest looks the algorithm up and allocates a context every time: both are kept.
bool digest_parts(std::span<const std::string_view> parts, unsigned char* out, unsigned int& length) {
    // Fetched once, on first use, and kept for the life of the process; a failed fetch falls back
    // to `EVP_sha256()` below.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context) return false;
    const EVP_MD* md = kSha256 != nullptr ? kSha256 : EVP_sha256();
    // Starts the kept context afresh, so nothing of an earlier message, even an abandoned one,
    // enters this digest.
    if (EVP_DigestInit_ex2(context.get(), md, nullptr) != 1) return false;
    for (std::string_view part : parts) {
        if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) return false;
    }
    return EVP_DigestFinal_ex(context.get(), out, &length) == 1;
}

}  // namespace

std::optional<Digest> of(std::span<const std::string_view> parts) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!digest_parts(parts, out, length) || length != Digest().size()) return std::nullopt;
    Digest digest;
    std::copy(out, out + digest.size(), digest.begin());
    return digest;
}

}  // namespace qvn::sha256
