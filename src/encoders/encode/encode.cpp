#include "encoders/encode/encode.hpp"

#include "json/writer.hpp"

#include <openssl/evp.h>

namespace qvn::encode {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string stable_public_id(std::string_view prefix, std::string_view hashed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string id;
    id.reserve(prefix.size() + 33);
    id.append(prefix);
    id += '_';
    if (EVP_Digest(hashed.data(), hashed.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16) {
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
