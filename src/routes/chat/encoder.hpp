// The Chat Completions encoders of a request, the only way the Chat route makes them: each
// carries the request's hosted tools (web search, tool search) and the rung's reasoning flags,
// so that no answer of the route can leave them out.
#pragma once
#include "admission/admission.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode/chat_body.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "routes/attempt.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_chat {

// The event-stream encoder: the request id, the alias as the model, the creation time, the
// request's include_usage and ignored parameters.
encode::ChatSseEncoder chat_encoder(const admission::Admission& admission, std::int64_t created,
                                    text_route::ReasoningFlags flags);

// The collected "chat.completion" body with the carrier, annotated with the hosted tools'
// citations and usage counts.
std::expected<encode::AggregatedCompletion, errors::PublicError> chat_completion(
    const admission::Admission& admission, std::int64_t created, const std::vector<events::Event>& events,
    const std::optional<std::string>& carrier, text_route::ReasoningFlags flags);

}  // namespace qvn::route_chat
