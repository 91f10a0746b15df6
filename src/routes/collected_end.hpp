// The end of a collected answer, shared by the text routes: every failure on its way out is
// settled "failed" (final) before the client sees its error, a held replay key is given up
// before any error is answered, and a sound answer is settled with what its body reports.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "encoders/encode/chat_body.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "http/response.hpp"
#include "replay/replay.hpp"
#include "routes/admission_steps.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::text_route {

// The collected answer of a committed attempt and the facts of its rung.
struct CollectedAnswer {
    std::vector<events::Event> events;
    std::optional<events::Usage> usage;  // tracked while collecting
    std::vector<std::string> tool_names;
    std::optional<std::string> client_request_id;  // served back by the keyed surfaces
    std::uint64_t depth = 0;
    bool repaired = false;
    std::int64_t created = 0;  // the creation time the OpenAI-shaped answers carry
};

// Nothing settled: the key given up (awaited), then the error answered.
boost::asio::awaitable<http::Response> refuse(std::optional<replay::OwnerLease>& lease,
                                              route_steps::ErrorAnswer error_answer, errors::PublicError error);

// One per collected answer; the guard and the lease slot must outlive it.
class CollectedEnd {
public:
    CollectedEnd(settlement::AttemptGuard& guard, std::optional<replay::OwnerLease>& lease,
                 route_steps::ErrorAnswer error_answer, std::vector<std::string> tool_names,
                 std::optional<events::Usage> usage);

    // Settled "failed" with the failure; then its public error (or `error`) is answered.
    boost::asio::awaitable<http::Response> fail(errors::Failure failure);
    boost::asio::awaitable<http::Response> fail(errors::Failure failure, errors::PublicError error);
    // The body could not be built: settled as an answer without its terminal (in its boundary
    // form), the builder's error answered.
    boost::asio::awaitable<http::Response> unbuilt(errors::PublicError error);
    // Nothing settled: the key given up and the error answered.
    boost::asio::awaitable<http::Response> refuse(errors::PublicError error);

    // From now on the settlement reports the built body's tool names, and its usage when it
    // has one.
    void take(const encode::AggregatedCompletion& built);
    // The final settlement of an answer about to be sent: "failed" with the failure when there
    // is one, else "incomplete" or "completed". True when the control plane took it.
    boost::asio::awaitable<bool> settle(std::optional<errors::Failure> failure, bool incomplete);
    // The same, with a call the control plane runs just before it in the same bridge job
    // (`settlement::AttemptGuard::settle_after`).
    boost::asio::awaitable<settlement::JointSettlement> settle_after(std::optional<bridge::Call> preceding,
                                                                     std::optional<errors::Failure> failure,
                                                                     bool incomplete);
    // The settled answer with the served headers of its rung: published for replay and answered
    // as stored when the request holds its key (`text_route::publish_or_answer`).
    boost::asio::awaitable<http::Response> publish(const admission::Admission& admission, const CollectedAnswer& answer,
                                                   std::string_view content_type, std::string body);

private:
    settlement::AttemptGuard& guard_;
    std::optional<replay::OwnerLease>& lease_;
    route_steps::ErrorAnswer error_answer_;
    std::vector<std::string> tool_names_;
    std::optional<events::Usage> usage_;
};

}  // namespace qvn::text_route
