// The encoders' shared writers: the deterministic public identifiers and the Chat Completions
// data frame.
#pragma once
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qvn::encode {

// prefix + "_" + the first 32 lowercase hex digits of SHA-256(hashed).
std::string stable_public_id(std::string_view prefix, std::string_view hashed);

// "data: " + compact JSON + "\n\n".
std::string chat_data(const boost::json::value& value);

}  // namespace qvn::encode
