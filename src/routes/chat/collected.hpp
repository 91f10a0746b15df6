// Collected Chat Completions answers: a whole provider answer turned into one "chat.completion"
// object, or one complete event-stream body when the client asked for a stream; settled with the
// control plane before the client sees it, and published for replay when the request is keyed.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "http/response.hpp"
#include "replay/replay.hpp"
#include "routes/collected_end.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::route_chat {

// One event-stream body over the events: an encoder of the admission's request (with its web
// search and tool-search rounds, the two reasoning flags and the carrier), started and fed every
// event. Any refusal of the encoder becomes the generic 500.
std::expected<std::string, errors::PublicError> encode_chat_sse(const admission::Admission& admission,
                                                                std::int64_t created,
                                                                const std::vector<events::Event>& events,
                                                                bool pass_route_reasoning = false,
                                                                bool display_reasoning = false,
                                                                const std::optional<std::string>& carrier = {});

// The collected answer of a committed attempt and the facts of its rung.
using CollectedAnswer = text_route::CollectedAnswer;

// Seals the carrier when one is due, builds the completion, settles the attempt (final), then
// answers: JSON, or one event-stream body when the admission asked for a stream. A keyed answer
// is published first and answered as stored; every error gives the key up first. The lease slot
// is empty afterwards; the references must outlive the wait.
boost::asio::awaitable<http::Response> respond_from_chat_events(const admission::Admission& admission,
                                                                settlement::AttemptGuard& guard,
                                                                std::optional<replay::OwnerLease>& lease,
                                                                CollectedAnswer answer);

// An answer the ladder already settled (it ended without client-visible output): built from its
// events, nothing settled here. The lease slot is empty afterwards.
boost::asio::awaitable<http::Response> settled_chat_response(const admission::Admission& admission,
                                                             std::optional<replay::OwnerLease>& lease,
                                                             waterfall::SettledAttempt settled,
                                                             std::optional<std::string> client_request_id,
                                                             std::int64_t created);

}  // namespace qvn::route_chat
