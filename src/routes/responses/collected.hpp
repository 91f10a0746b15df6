// Collected Responses answers: a whole provider answer turned into one Responses object, or one
// complete event-stream body; its continuation handed to `remember` and the attempt settled
// before the client sees it, and published for replay when the request is keyed.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "events/events.hpp"
#include "http/response.hpp"
#include "replay/replay.hpp"
#include "routes/collected_end.hpp"
#include "server/app_state.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_responses {

// The collected answer of a committed attempt and the facts of its rung.
struct CollectedAnswer : text_route::CollectedAnswer {
    bool sse_body = false;  // one event-stream body instead of JSON
};

// Seals the carrier when one is due, builds the answer (the event-stream body too, before
// anything is settled), remembers the continuation and then settles (final) in one bridge job
// (through the guard's bridge), and only then answers. A keyed answer is published first and
// answered as stored; every error gives the key up first. The lease slot is empty afterwards;
// the references must outlive the wait.
boost::asio::awaitable<http::Response> respond_from_responses_events(const admission::Admission& admission,
                                                                     settlement::AttemptGuard& guard,
                                                                     std::optional<replay::OwnerLease>& lease,
                                                                     CollectedAnswer answer);

// An answer the ladder already settled (it ended without client-visible output): rendered from
// its events, nothing settled or remembered here. The lease slot is empty afterwards.
boost::asio::awaitable<http::Response> settled_responses_response(const admission::Admission& admission,
                                                                  std::optional<replay::OwnerLease>& lease,
                                                                  waterfall::SettledAttempt settled,
                                                                  std::optional<std::string> client_request_id,
                                                                  std::int64_t created);

}  // namespace qvn::route_responses
