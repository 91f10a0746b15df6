/*
 * Writes an output item's optional metadata into a caller's JSON object, with status and phase as
 * names.
 */
#include "events/item_metadata.hpp"

namespace qvn::events::item_metadata {

void add_provider_item_metadata(boost::json::object& object, const std::optional<std::string>& item_id,
                                std::optional<ProviderOutputItemStatus> status, std::optional<MessagePhase> phase) {
    // emplace leaves a key that is already in the object unchanged.
    if (item_id) object.emplace("item_id", *item_id);
    if (status) object.emplace("status", item_status_name(*status));
    if (phase) object.emplace("phase", message_phase_name(*phase));
}

}  // namespace qvn::events::item_metadata
