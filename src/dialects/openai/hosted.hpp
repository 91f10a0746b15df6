// Provider-hosted tool items of the OpenAI Responses dialect: which item types and progress
// frames the gateway relays as opaque hosted items, and the progress step for them.
#pragma once
#include "dialects/frame.hpp"
#include "dialects/openai/items.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::dialects::openai::hosted {

// Exactly the 24 hosted item types, compared byte for byte.
bool is_openai_hosted_item_type(std::string_view type) noexcept;

// Exactly the 28 progress frame types of hosted items ("response.web_search_call.searching", ...).
bool is_openai_hosted_progress_type(std::string_view type) noexcept;

// A progress frame addressed to a hosted item by "output_index": dropped once the item is
// completed; otherwise one HostedToolItemProgress whose payload is the whole frame.
StepResult progress(NormalizerFrame& n, const ResponsesItems& items, const boost::json::object& frame,
                    std::string_view frame_type);

// The compact JSON text of an object, written member by member (no copy of the tree).
std::string compact_object(const boost::json::object& object);

}  // namespace qvn::dialects::openai::hosted
