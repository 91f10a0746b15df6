// The output guardrail of a collected answer: the admission decides whether it is inspected and
// by which engine (the native plan or the control plane), and the hosted-tool prelude the answer
// carries in front must come back from the inspection unchanged.
#pragma once
#include "admission/admission.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "guardrails/detector.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <vector>

namespace qvn::admission {

// `events` is the winning attempt's collected list. `prelude` is what the gateway-hosted web
// search and tool search put in front of the answer (for the route's surface), built by the
// caller; it is inspected with the answer and removed again from what is returned. The native
// plan finds its rules in `detectors` (none when null). The admission must outlive the call (its
// caller awaits it at once).
boost::asio::awaitable<std::expected<std::vector<events::Event>, errors::Failure>> apply_output_guardrail(
    const Admission& admission, server::AppState state, std::shared_ptr<const guardrails::DetectorMap> detectors,
    std::vector<events::Event> events, rt::Instant deadline, std::vector<events::Event> prelude);

}  // namespace qvn::admission
