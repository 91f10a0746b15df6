// The item tables an OpenAI Responses stream keeps on top of the frame: output-item bindings,
// reasoning summary parts, hosted tool items and the indexes seen completed. Their entries
// count against the frame's entry budget.
#pragma once
#include "dialects/frame.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::dialects::openai {

// A start for an index already started; a binding that changes an index's kind or item id.
inline constexpr std::string_view kRepeatedStart = "OpenAI stream repeated an output-item start";
inline constexpr std::string_view kChangedIdentity = "OpenAI output item changed identity or type during streaming";

// One provider-hosted Responses tool item, kept as opaque compact JSON.
struct OpenAiHostedItem {
    std::string item_type;
    std::string item_id;
    std::string item;
};

// The binding of one Responses output index.
struct OpenAiOutputItem {
    events::ProviderOutputItemKind kind = events::ProviderOutputItemKind::message;
    std::optional<std::string> item_id;
};

class ResponsesItems {
public:
    const std::map<std::uint32_t, OpenAiOutputItem>& output_items() const noexcept { return output_items_; }
    const std::map<std::uint32_t, OpenAiHostedItem>& hosted_items() const noexcept { return hosted_items_; }
    const std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>& summary_parts() const noexcept {
        return summary_parts_;
    }
    const std::set<std::uint32_t>& completed_outputs() const noexcept { return completed_outputs_; }

    // Summary parts, output items and hosted items: they count against the frame's entry budget.
    std::size_t entries() const noexcept {
        return summary_parts_.size() + output_items_.size() + hosted_items_.size();
    }
    // true when bound now, false when already bound exactly so; another binding fails.
    std::expected<bool, errors::Failure> bind_output_item(const NormalizerFrame& n, std::uint32_t output_index,
                                                          events::ProviderOutputItemKind kind,
                                                          std::optional<std::string_view> item_id);
    // Pass at once for a part already held; otherwise fail once 4,096 entries are held.
    std::expected<void, errors::Failure> reserve_summary_entry(const NormalizerFrame& n, std::uint32_t output_index,
                                                               std::uint32_t summary_index) const;
    // Closes every output item and hosted item still open, with the given status.
    Events close_unfinished_items(NormalizerFrame& n, events::ProviderOutputItemStatus status);

protected:
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> summary_parts_;
    std::map<std::uint32_t, OpenAiOutputItem> output_items_;
    std::map<std::uint32_t, OpenAiHostedItem> hosted_items_;
    std::set<std::uint32_t> completed_outputs_;

private:
    friend struct dialects::StateAccess;

    void sweep_hosted_items(Events& events);
};

}  // namespace qvn::dialects::openai
