/*
 * Builds the Responses encoders from a request's admission, so that callers cannot forget the
 * hosted tools. The incremental encoder is made first and configured afterwards, while the two
 * whole-list functions hand the tools over in the call itself. Nothing is kept between calls, and
 * each call uses up its envelope, so a caller that needs two encodings must fetch two.
 */
#include "routes/responses/encoder.hpp"

#include "hosted/encoder_wiring.hpp"

#include <utility>

namespace qvn::route_responses {

encode_responses::ResponsesSseEncoder responses_encoder(const admission::Admission& admission,
                                                        encode_responses::envelope::ResponsesEnvelope envelope,
                                                        std::int64_t created) {
    auto encoder = encode_responses::ResponsesSseEncoder::make(admission.request_id, admission.alias, created,
                                                               std::move(envelope));
    // Done before the encoder is handed out, so no event can be encoded without the hosted tools.
    tool_search::configure_responses_encoder(encoder, admission.hosted());
    return encoder;
}

std::expected<std::string, errors::PublicError> responses_sse(const admission::Admission& admission,
                                                               encode_responses::envelope::ResponsesEnvelope envelope,
                                                               std::int64_t created,
                                                               const std::vector<events::Event>& events,
                                                               const std::optional<std::string>& carrier) {
    return tool_search::encode_responses_sse(admission.hosted(), std::move(envelope), created, events, carrier);
}

std::expected<encode::AggregatedCompletion, errors::PublicError> responses_completion(
    const admission::Admission& admission, encode_responses::envelope::ResponsesEnvelope envelope,
    std::int64_t created, const std::vector<events::Event>& events, const std::optional<std::string>& carrier) {
    // Errors go back unchanged and nothing is settled here; that is left to the caller.
    return tool_search::completed_responses_body_for(admission.hosted(), std::move(envelope), created, events, carrier);
}

}  // namespace qvn::route_responses
