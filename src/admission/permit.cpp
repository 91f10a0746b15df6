/*
 * Obtains an execution permit for a request and turns each refusal into a finished HTTP answer.
 * `acquire_permit` tries without waiting, then waits up to the deadline; on refusal it abandons
 * the request through the caller's guard before answering, so the caller holds either a permit or
 * the answer for an abandoned request. `wire_drift_response` follows the same abandon-then-answer
 * order, but makes its own guard from the request id found in the reply.
 */
#include "admission/permit.hpp"

#include "bridge/metrics.hpp"
#include "server/respond.hpp"

#include <boost/asio/this_coro.hpp>

namespace qvn::admission {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kDrainingRetryAfterSeconds = 10;

// Abandons through the guard and answers the error, whatever the abandon reports.
asio::awaitable<http::Response> abandon_and_answer(settlement::AttemptGuard& guard, errors::Failure failure,
                                                   errors::PublicError answer) {
    // The failure goes to the guard and the separately built `answer` to the client, so the two
    // may differ in class and wording. The response is made only after the abandon has completed.
    co_await guard.abandon(std::move(failure));
    co_return respond::error_response(answer);
}

}  // namespace

errors::PublicError draining_error() {
    auto error = errors::PublicError::make(
        503, "gateway_draining",
        "The gateway is draining and is not accepting new requests. Retry after the delay in the Retry-After header.",
        "api_error");
    error.retry_after_seconds = kDrainingRetryAfterSeconds;
    return error;
}

settlement::AttemptGuard new_guard(asio::any_io_executor executor, std::shared_ptr<bridge::Bridge> bridge,
                                   std::shared_ptr<rt::TaskCounter> in_flight, std::string request_id,
                                   rt::Instant start) {
    return settlement::AttemptGuard(std::move(executor), std::move(bridge), std::move(in_flight),
                                    std::move(request_id), start);
}

// An empty result records no wait, leaving that to the caller that goes on to wait.
std::optional<rt::Permit> try_permit(const server::AppState& state) {
    auto permit = state.admission->try_acquire();
    // A permit free at once was never waited for: its wait is recorded as zero.
    if (permit) metrics::METRICS.permit_wait_ms.observe(rt::Duration::zero());
    return permit;
}

asio::awaitable<std::expected<rt::Permit, http::Response>> acquire_permit(rt::Instant deadline,
                                                                          const server::AppState& state,
                                                                          settlement::AttemptGuard& guard) {
    using Result = std::expected<rt::Permit, http::Response>;
    // Read before the first try, so a permit that had to be waited for is charged the full time.
    // The immediate path records its own zero, so each granted permit is observed once and a
    // refusal not at all.
    const auto wait_started = rt::Clock::now();
    // The deadline is not consulted here, which is what lets a request already past it take a free
    // permit.
    if (auto permit = try_permit(state)) co_return Result(std::move(*permit));
    auto taken = co_await state.admission->acquire_before(deadline);
    if (taken) {
        metrics::METRICS.permit_wait_ms.observe_since(wait_started);
        co_return Result(std::move(*taken));
    }
    // Only `closed` gets the draining answer; any other refusal falls through to the timeout
    // below.
    if (taken.error() == rt::AcquireRefusal::closed) {
        auto failure = errors::Failure::make(errors::FailureClass::cancelled, std::string(kDrainingFailureMessage));
        auto error = draining_error();
        auto answer = co_await abandon_and_answer(guard, std::move(failure), std::move(error));
        co_return Result(std::unexpect, std::move(answer));
    }
    auto failure = errors::Failure::make(errors::FailureClass::timeout, std::string(kQueueDeadlineMessage));
    // Derived from the failure, so it must be read before the next statement moves the failure
    // away.
    auto error = failure.public_error();
    auto answer = co_await abandon_and_answer(guard, std::move(failure), std::move(error));
    co_return Result(std::unexpect, std::move(answer));
}

asio::awaitable<http::Response> wire_drift_response(rt::Instant start, server::AppState state,
                                                    boost::json::value reply) {
    // `object` and `id` point into `reply`, which the coroutine owns by value, so they stay valid
    // across the awaits below.
    const auto* object = reply.if_object();
    const auto* id = object ? object->if_contains("request_id") : nullptr;
    // Without a usable id there is no request to abandon, and only the answer remains.
    if (id && id->is_string() && !id->get_string().empty()) {
        auto executor = co_await asio::this_coro::executor;
        auto guard = new_guard(executor, state.bridge, state.in_flight, std::string(id->get_string()), start);
        auto failure = errors::Failure::make(errors::FailureClass::internal, std::string(kWireContractMessage));
        co_await guard.abandon(std::move(failure));
    }
    // The client gets the same general error in both cases; the wire contract message goes only to
    // the guard.
    co_return respond::error_response(errors::PublicError::internal());
}

}  // namespace qvn::admission
