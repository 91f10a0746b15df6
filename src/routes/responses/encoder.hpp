// The Responses encoders of a request, the only way the Responses route makes them: each carries
// the request's hosted tools (web search with its citations, the tool-search replay) and the
// envelope of the serving rung, so that no answer of the route can leave them out.
#pragma once
#include "admission/admission.hpp"
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_responses {

// The event-stream encoder: the request id, the alias as the model, the creation time.
encode_responses::ResponsesSseEncoder responses_encoder(const admission::Admission& admission,
                                                        encode_responses::envelope::ResponsesEnvelope envelope,
                                                        std::int64_t created);

// One event-stream body over the events, with the carrier.
std::expected<std::string, errors::PublicError> responses_sse(const admission::Admission& admission,
                                                               encode_responses::envelope::ResponsesEnvelope envelope,
                                                               std::int64_t created,
                                                               const std::vector<events::Event>& events,
                                                               const std::optional<std::string>& carrier);

// The collected Responses object with the carrier.
std::expected<encode::AggregatedCompletion, errors::PublicError> responses_completion(
    const admission::Admission& admission, encode_responses::envelope::ResponsesEnvelope envelope,
    std::int64_t created, const std::vector<events::Event>& events, const std::optional<std::string>& carrier);

}  // namespace qvn::route_responses
