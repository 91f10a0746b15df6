// The OpenAI Responses dialect: its step, which keeps the Responses item tables on top of the
// frame.
#pragma once
#include "dialects/frame.hpp"
#include "dialects/openai/items.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/service_tier.hpp"
#include "events/usage.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::dialects::openai {

// Turns the frames of one Responses stream into step results, keeping what must survive from one
// frame to the next in the inherited item tables and in its own members. Frames enter through
// feed, and end follows once the stream stops without a terminal frame. Handlers receive the
// frame's JSON object and the shared NormalizerFrame. The usage accumulator, service tier and
// refusal flag belong to the object, so reusing it for a second stream would mix in the first
// one's state.
class ResponsesStep : public ResponsesItems {
public:
    // Usage is read cumulatively by the step's own accumulator.
    static constexpr bool kKeepsEarlierCounts = false;
    static constexpr bool kRecoversCutStream = false;

    // keep_logprobs: the client asked for "message.output_text.logprobs".
    explicit ResponsesStep(bool keep_logprobs) noexcept : keep_logprobs_(keep_logprobs) {}

    StepResult feed(NormalizerFrame& n, const Frame& frame);
    // After output without a terminal: open items close as incomplete, then the frame's end.
    StepResult end(NormalizerFrame& n);

    // The reference points into this step, so copy the observation if it must outlive the step.
    const service_tier::ServiceTierObservation& service_tier() const noexcept { return service_tier_; }
    bool refusal_seen() const noexcept { return refusal_seen_; }

    // "response.output_text.delta".
    StepResult probability_text_delta(NormalizerFrame& n, const boost::json::object& frame);
    // "response.output_text.done" and "response.content_part.done".
    StepResult probability_part_done(NormalizerFrame& n, const boost::json::object& frame,
                                     std::string_view frame_type);

private:
    StepResult terminal_frame(NormalizerFrame& n, const boost::json::object& frame, std::string_view type);
    StepResult failed_frame(NormalizerFrame& n, const boost::json::object& frame);
    StepResult item_added(NormalizerFrame& n, const boost::json::object& frame);
    StepResult item_done(NormalizerFrame& n, const boost::json::object& frame);
    // "response.output_item.added" and ".done" of a hosted item.
    StepResult hosted_item_added(NormalizerFrame& n, std::uint32_t output_index, std::string_view item_type,
                                 const boost::json::object& item);
    // Takes the inner item object rather than the whole frame, so the output index and item type
    // must be read out before the call.
    StepResult hosted_item_done(NormalizerFrame& n, std::uint32_t output_index, std::string_view item_type,
                                const boost::json::object& item);
    StepResult refusal_delta(NormalizerFrame& n, const boost::json::object& frame);
    StepResult text_annotation(NormalizerFrame& n, const boost::json::object& frame);
    StepResult summary_delta(NormalizerFrame& n, const boost::json::object& frame);
    StepResult summary_done(NormalizerFrame& n, const boost::json::object& frame);
    // Has three outcomes: a Failure, success with no usage, and success with usage. Testing the
    // expected alone is not enough, since it is true even when the optional inside is empty.
    std::expected<std::optional<events::Usage>, errors::Failure> response_usage(const boost::json::object& response);
    // Returns nothing, so a problem with the tier cannot be reported to the caller as a Failure.
    void observe_service_tier(const boost::json::value* response);
    // Events go through out, and the return value carries only success or a Failure.
    std::expected<void, errors::Failure> push_summary_text(NormalizerFrame& n, std::uint32_t output_index,
                                                           std::uint32_t summary_index, const std::string& item_id,
                                                           std::string text, Events& out);

    events::usage::OpenAiUsageAccumulator usage_;
    service_tier::ServiceTierObservation service_tier_;
    bool refusal_seen_ = false;
    // The constructor sets this from its argument, overriding the false default.
    bool keep_logprobs_ = false;
};

}  // namespace qvn::dialects::openai
