// The Anthropic Messages encoders of a request, the only way the Messages route makes them: each
// carries the request's hosted-tool replays, the rung's reasoning flags and the request's
// input-token estimate, so that no answer of the route can leave them out.
#pragma once
#include "admission/admission.hpp"
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "routes/attempt.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_messages {

// The event-stream encoder: the request id, the alias as the model and the ignored parameters.
encode_messages::MessagesSseEncoder messages_encoder(const admission::Admission& admission,
                                                     text_route::ReasoningFlags flags);

// The collected "message" body with the carrier and the hosted-tool replays.
std::expected<encode::AggregatedCompletion, errors::PublicError> messages_completion(
    const admission::Admission& admission, const std::vector<events::Event>& events,
    const std::optional<std::string>& carrier, text_route::ReasoningFlags flags);

}  // namespace qvn::route_messages
