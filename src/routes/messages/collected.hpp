// Collected Anthropic Messages answers: the whole provider answer as one "message" object, or as
// one complete event-stream body when the client asked for a stream; settled with the control
// plane before the client sees it. Also the answer for an attempt the ladder already settled.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "encoders/encode/chat_body.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "http/response.hpp"
#include "routes/collected_end.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_messages {

// One Messages event-stream body over the events: an encoder of the admission's request (its
// hosted replays, the two reasoning flags, its input-token estimate and the carrier), started
// and fed every event. The encoder's first refusal is returned instead.
std::expected<std::string, errors::PublicError> encode_messages_sse(const admission::Admission& admission,
                                                                    const std::vector<events::Event>& events,
                                                                    const std::optional<std::string>& carrier,
                                                                    bool pass_route_reasoning, bool display_reasoning);

// Whether a collected answer ended its turn without content: its last terminal event is a plain
// completion, the body's "content" is an empty array, and the usage (the body's, else the one
// given) is absent or reports output or reasoning tokens. A usage reporting neither is not.
bool aggregated_empty_completion(const std::vector<events::Event>& events,
                                 const encode::AggregatedCompletion& aggregated,
                                 const std::optional<events::Usage>& usage);

// The collected answer of a committed attempt and the facts of its rung (a Messages answer
// serves no client request id and carries no creation time).
using CollectedMessages = text_route::CollectedAnswer;

// Seals a due carrier, builds the message, settles the attempt (final), then answers: JSON, or
// one event-stream body when the admission asked for a stream. An empty completion is settled as
// failed and answered with the "empty_completion" warning header. Every error is in the
// Anthropic shape. The references must outlive the wait.
boost::asio::awaitable<http::Response> respond_from_messages_events(const admission::Admission& admission,
                                                                    settlement::AttemptGuard& guard,
                                                                    CollectedMessages answer);

// An answer the ladder already settled: built from its events, nothing settled here.
http::Response settled_messages_response(const admission::Admission& admission, waterfall::SettledAttempt settled);

}  // namespace qvn::route_messages
