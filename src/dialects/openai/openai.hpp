// The OpenAI Responses dialect: its step (the output-item, summary and hosted-item tables it keeps
// on top of the frame) and the typed readers of Responses fields (indexes, identities, item
// status, message phase, tool caller, error code).
#pragma once
#include "dialects/frame.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/service_tier.hpp"
#include "events/usage.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::dialects::openai {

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

class ResponsesStep {
public:
    // Usage is read cumulatively by the step's own accumulator.
    static constexpr bool kKeepsEarlierCounts = false;
    static constexpr bool kRecoversCutStream = false;

    // keep_logprobs: the client asked for "message.output_text.logprobs".
    explicit ResponsesStep(bool keep_logprobs) noexcept : keep_logprobs_(keep_logprobs) {}

    StepResult feed(NormalizerFrame& n, const Frame& frame);
    // After output without a terminal: open items close as incomplete, then the frame's end.
    StepResult end(NormalizerFrame& n);

    const service_tier::ServiceTierObservation& service_tier() const noexcept { return service_tier_; }
    bool refusal_seen() const noexcept { return refusal_seen_; }
    const std::map<std::uint32_t, OpenAiOutputItem>& output_items() const noexcept { return output_items_; }
    const std::map<std::uint32_t, OpenAiHostedItem>& hosted_items() const noexcept { return hosted_items_; }
    const std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>& summary_parts() const noexcept {
        return summary_parts_;
    }
    const std::set<std::uint32_t>& completed_outputs() const noexcept { return completed_outputs_; }

    // ---- The item tables (used by this dialect's tool, hosted-item and logprob modules) ----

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

    // "response.output_item.added" and ".done" of a hosted item (defined in openai/hosted).
    StepResult hosted_item_added(NormalizerFrame& n, std::uint32_t output_index, std::string_view item_type,
                                 const boost::json::object& item);
    StepResult hosted_item_done(NormalizerFrame& n, std::uint32_t output_index, std::string_view item_type,
                                const boost::json::object& item);

    // "response.output_text.delta" (defined with the logprob records).
    StepResult probability_text_delta(NormalizerFrame& n, const boost::json::object& frame);
    // "response.output_text.done" and "response.content_part.done".
    StepResult probability_part_done(NormalizerFrame& n, const boost::json::object& frame,
                                     std::string_view frame_type);

private:
    friend struct dialects::StateAccess;

    StepResult terminal_frame(NormalizerFrame& n, const boost::json::object& frame, std::string_view type);
    StepResult failed_frame(NormalizerFrame& n, const boost::json::object& frame);
    StepResult item_added(NormalizerFrame& n, const boost::json::object& frame);
    StepResult item_done(NormalizerFrame& n, const boost::json::object& frame);
    StepResult refusal_delta(NormalizerFrame& n, const boost::json::object& frame);
    StepResult text_annotation(NormalizerFrame& n, const boost::json::object& frame);
    StepResult summary_delta(NormalizerFrame& n, const boost::json::object& frame);
    StepResult summary_done(NormalizerFrame& n, const boost::json::object& frame);
    std::expected<std::optional<events::Usage>, errors::Failure> response_usage(const boost::json::object& response);
    void observe_service_tier(const boost::json::value* response);
    void sweep_hosted_items(Events& events);
    std::expected<void, errors::Failure> push_summary_text(NormalizerFrame& n, std::uint32_t output_index,
                                                           std::uint32_t summary_index, const std::string& item_id,
                                                           std::string text, Events& out);

    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> summary_parts_;
    std::map<std::uint32_t, OpenAiOutputItem> output_items_;
    std::map<std::uint32_t, OpenAiHostedItem> hosted_items_;
    std::set<std::uint32_t> completed_outputs_;
    events::usage::OpenAiUsageAccumulator usage_;
    service_tier::ServiceTierObservation service_tier_;
    bool refusal_seen_ = false;
    bool keep_logprobs_ = false;
};

// A non-negative integer up to 4,294,967,295: label + " must be a non-negative integer"
// (also when absent) or label + " exceeds the supported range".
std::expected<std::uint32_t, errors::Failure> openai_index(const boost::json::object& object, std::string_view key,
                                                           std::string_view label);

// Text of 1 to 256 characters (Unicode scalar values): label + " must be text" or
// label + " must contain between 1 and 256 characters".
std::expected<std::string, errors::Failure> openai_identity(const boost::json::object& object, std::string_view key,
                                                            std::string_view label);

// Absent or null: nothing; otherwise as openai_identity.
std::expected<std::optional<std::string>, errors::Failure> optional_openai_identity(const boost::json::object& object,
                                                                                    std::string_view key,
                                                                                    std::string_view label);

// The item's "status": absent or null gives nothing.
std::expected<std::optional<events::ProviderOutputItemStatus>, errors::Failure> openai_status(
    const boost::json::object& item);

// The message item's "phase": absent or null gives nothing.
std::expected<std::optional<events::MessagePhase>, errors::Failure> openai_message_phase(
    const boost::json::object& item);

// The item's "caller": absent or null gives nothing, an object a copy, else label + " must be an object".
std::expected<std::optional<boost::json::object>, errors::Failure> optional_openai_caller(
    const boost::json::object& item, std::string_view label);

// Text as given, a signed 64-bit integer as its decimal text; nothing for anything else.
std::optional<std::string> error_code_text(const boost::json::value& value);
std::optional<std::string> error_code_text(const boost::json::value* value);

}  // namespace qvn::dialects::openai
