/*
 * Keeps one identity per output index of a Responses stream and closes whatever is still open when
 * the stream ends. Binding compares a new kind and id with what the index already holds and
 * inserts only when the index is free. Completion is tracked in a separate set, so entries stay in
 * their tables and can still be compared after they complete.
 */
#include "dialects/openai/items.hpp"

namespace qvn::dialects::openai {

using events::Event;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;

std::expected<bool, errors::Failure> ResponsesItems::bind_output_item(const NormalizerFrame& n,
                                                                      std::uint32_t output_index,
                                                                      ProviderOutputItemKind kind,
                                                                      std::optional<std::string_view> item_id) {
    // Hosted items live in their own table, so an index found there can never also be bound as an
    // ordinary item.
    if (hosted_items_.contains(output_index)) return std::unexpected(malformed(kChangedIdentity));
    if (auto found = output_items_.find(output_index); found != output_items_.end()) {
        const OpenAiOutputItem& bound = found->second;
        // Two absent ids are equal, and so are two equal texts; an absent id against "msg_1" is a
        // change of identity.
        const bool same_id = bound.item_id.has_value() == item_id.has_value() &&
                             (!item_id || *bound.item_id == *item_id);
        if (bound.kind == kind && same_id) return false;
        return std::unexpected(malformed(kChangedIdentity));
    }
    // Only a new index is checked against the entry budget, so binding again on each delta costs
    // nothing.
    if (auto room = n.reserve_entry(entries()); !room) return std::unexpected(std::move(room.error()));
    OpenAiOutputItem item{kind, item_id ? std::optional<std::string>(std::string(*item_id)) : std::nullopt};
    output_items_.emplace(output_index, std::move(item));
    return true;
}

std::expected<void, errors::Failure> ResponsesItems::reserve_summary_entry(const NormalizerFrame& n,
                                                                           std::uint32_t output_index,
                                                                           std::uint32_t summary_index) const {
    if (summary_parts_.contains({output_index, summary_index})) return {};
    return n.reserve_entry(entries());
}

Events ResponsesItems::close_unfinished_items(NormalizerFrame& n, ProviderOutputItemStatus status) {
    Events out;
    for (const auto& [index, item] : output_items_) {
        if (completed_outputs_.contains(index)) continue;
        if (item.kind == ProviderOutputItemKind::function_call) {
            // The tool record gets the same status as its item, so code that later finishes the
            // open tools finds it there.
            if (auto tool = n.tools().find(index); tool != n.tools().end()) tool->second.status = status;
        }
        // Marking the index makes a second call skip it and makes a later item_done for it fail as
        // repeated.
        completed_outputs_.insert(index);
        out.emplace_back(Event::ProviderOutputItemCompleted{index, item.kind, item.item_id, status, std::nullopt});
    }
    sweep_hosted_items(out);
    return out;
}

void ResponsesItems::sweep_hosted_items(Events& events) {
    for (const auto& [index, item] : hosted_items_) {
        if (completed_outputs_.contains(index)) continue;
        completed_outputs_.insert(index);
        // Carries the last stored JSON, which is the start version because no completion arrived.
        events.emplace_back(Event::HostedToolItemCompleted{index, item.item_id, item.item_type, item.item});
    }
}

}  // namespace qvn::dialects::openai
