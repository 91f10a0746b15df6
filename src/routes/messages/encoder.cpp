/*
 * Applies the admission's settings to the two forms of a Messages answer. The stream encoder is
 * returned configured but not started, so the caller can still set a carrier before the first
 * event. The collected form does its work in one call and takes the carrier as an argument.
 */
#include "routes/messages/encoder.hpp"

#include "hosted/encoder_wiring.hpp"

namespace qvn::route_messages {

encode_messages::MessagesSseEncoder messages_encoder(const admission::Admission& admission,
                                                     text_route::ReasoningFlags flags) {
    auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored(admission.request_id, admission.alias,
                                                                         admission.ignored_parameters);
    // Both functions pass the same hosted value, which keeps the streamed and collected forms of a
    // request in step.
    tool_search::configure_messages_encoder_for(encoder, admission.hosted());
    encoder.pass_route_reasoning = flags.pass_route_reasoning;
    encoder.display_reasoning = flags.display_reasoning;
    encoder.input_token_estimate = admission.input_token_estimate;
    return encoder;
}

std::expected<encode::AggregatedCompletion, errors::PublicError> messages_completion(
    const admission::Admission& admission, const std::vector<events::Event>& events,
    const std::optional<std::string>& carrier, text_route::ReasoningFlags flags) {
    return tool_search::completed_messages_body_for(admission.hosted(), events, carrier, flags.pass_route_reasoning,
                                                    flags.display_reasoning);
}

}  // namespace qvn::route_messages
