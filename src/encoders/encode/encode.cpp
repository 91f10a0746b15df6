/*
 * Builds two strings the encoders share: an identifier that is equal for equal inputs, and a data
 * frame that still carries valid JSON when serialization throws.
 */
#include "encoders/encode/encode.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "json/writer.hpp"

namespace qvn::encode {

std::string stable_public_id(std::string_view prefix, std::string_view hashed) {
    std::string id;
    // The underscore and 32 hex digits add 33 characters, so "msg" gives a 36-character
    // identifier.
    id.reserve(prefix.size() + 33);
    id.append(prefix);
    id += '_';
    auto digest = sha256::of({hashed});
    if (!digest) {
        id.append(32, '0');  // unreachable with a working libcrypto
        return id;
    }
    hex::append_lower(id, std::span(digest->data(), 16));
    return id;
}

std::string chat_data(const boost::json::value& value) {
    std::string out = "data: ";
    try {
        append_json(out, value);
    } catch (...) {
        // Assigning instead of appending discards any JSON written before the throw.
        out = "data: null";
    }
    out += "\n\n";
    return out;
}

}  // namespace qvn::encode
