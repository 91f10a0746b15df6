// The Messages stream projection: the message object a captured Anthropic Messages event
// stream adds up to, with tool inputs parsed back from their JSON fragments.
#pragma once
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace qvn::capture::messages {

// (message object, consistency flag).
std::pair<boost::json::value, bool> fold(const boost::json::array& frames, bool keep_input_sources);

}  // namespace qvn::capture::messages
