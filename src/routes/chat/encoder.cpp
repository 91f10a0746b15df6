/*
 * Builds the two Chat encoders from one admission, so that a streamed and a collected answer draw
 * the request id, alias, ignored parameters, hosted tools and reasoning flags from the same
 * source. The streaming encoder comes back configured but not started, while the collected body is
 * encoded whole and annotated afterwards.
 */
#include "routes/chat/encoder.hpp"

#include "hosted/encoder_wiring.hpp"

namespace qvn::route_chat {

encode::ChatSseEncoder chat_encoder(const admission::Admission& admission, std::int64_t created,
                                    text_route::ReasoningFlags flags) {
    auto encoder = encode::ChatSseEncoder::new_with_ignored(admission.request_id, admission.alias, created,
                                                            admission.include_usage, admission.ignored_parameters);
    tool_search::configure_chat_encoder(encoder, admission.hosted());
    encoder.pass_route_reasoning = flags.pass_route_reasoning;
    encoder.display_reasoning = flags.display_reasoning;
    return encoder;
}

std::expected<encode::AggregatedCompletion, errors::PublicError> chat_completion(
    const admission::Admission& admission, std::int64_t created, const std::vector<events::Event>& events,
    const std::optional<std::string>& carrier, text_route::ReasoningFlags flags) {
    auto completion = encode::completed_chat_body_with_carrier(admission.request_id, admission.alias, created, events,
                                                               admission.ignored_parameters, carrier,
                                                               flags.pass_route_reasoning, flags.display_reasoning);
    // Only a body that was built has text to annotate; a builder error passes through unchanged.
    // The text is edited in place, and the usage and tool names beside it are not handed over.
    if (completion) tool_search::annotate_chat_completion_for(completion->text, admission.hosted());
    return completion;
}

}  // namespace qvn::route_chat
