// The optional metadata of a Responses output item as JSON members: item id, status, phase.
#pragma once
#include "events/events.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace qvn::events::item_metadata {

// Appends "item_id", "status" and "phase" to the object, each only when present.
void add_provider_item_metadata(boost::json::object& object, const std::optional<std::string>& item_id,
                                std::optional<ProviderOutputItemStatus> status, std::optional<MessagePhase> phase);

}  // namespace qvn::events::item_metadata
