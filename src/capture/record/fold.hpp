// What every fold of a captured event stream shares: the rule that merges one streamed member,
// and the error a stream that broke off is given.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace qvn::capture::fold {

inline constexpr std::string_view kProviderStreamError = "provider stream error";

// Merges one streamed member: null changes nothing, a new key is added, texts concatenate,
// arrays extend, anything else must equal what is there.
bool append(boost::json::object& object, std::string_view key, const boost::json::value& value);

}  // namespace qvn::capture::fold
