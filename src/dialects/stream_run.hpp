// One whole provider body through the frame decoder and a fresh normalizer, as the conformance
// fixtures run it: the normalized events' simplified views and the failure that ended the stream.
#pragma once
#include "dialects/dialects.hpp"

#include <boost/json/object.hpp>

#include <span>
#include <string>

namespace qvn::dialects {

// {"events": [...], "failure": null | {"failure_class", "safe_message"}}, keys in this order.
// Nothing is decoded or fed after the terminal event; a decoder or step failure goes through
// recovery; an end without terminal reports the verdict as it is.
boost::json::object normalize_stream(Dialect dialect, std::span<const std::string> chunks);

}  // namespace qvn::dialects
