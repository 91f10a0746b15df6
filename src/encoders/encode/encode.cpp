#include "encoders/encode/encode.hpp"

#include "json/writer.hpp"

#include <openssl/evp.h>

#include <memory>

namespace qvn::encode {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// SHA-256 fetched once and a digest context per thread, reused: a one-shot digest looks the
// algorithm up and allocates a context on every id.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool sha256(std::string_view text, unsigned char* digest, unsigned int& length) {
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (kSha256 == nullptr || !context) {
        return EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) == 1;
    }
    return EVP_DigestInit_ex2(context.get(), kSha256, nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), text.data(), text.size()) == 1 &&
           EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
}

}  // namespace

std::string stable_public_id(std::string_view prefix, std::string_view hashed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string id;
    id.reserve(prefix.size() + 33);
    id.append(prefix);
    id += '_';
    if (!sha256(hashed, digest, length) || length < 16) {
        id.append(32, '0');  // unreachable with a working libcrypto
        return id;
    }
    for (int i = 0; i < 16; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 0xF];
    }
    return id;
}

std::string chat_data(const boost::json::value& value) {
    std::string out = "data: ";
    try {
        append_json(out, value);
    } catch (...) {
        out = "data: null";
    }
    out += "\n\n";
    return out;
}

}  // namespace qvn::encode
