// Between the admission answer and the attempt ladder: the request's attempt guard, one of the
// gateway's execution permits taken within the request deadline, and the answer to an
// admission reply the route cannot use.
#pragma once
#include "admission/attempt_guard.hpp"
#include "http/response.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::admission {

inline constexpr std::string_view kQueueDeadlineMessage = "gateway execution queue deadline exceeded";
inline constexpr std::string_view kDrainingFailureMessage = "gateway is draining and is not accepting new requests";
inline constexpr std::string_view kWireContractMessage = "gateway admission wire contract failed";

// 503 "gateway_draining" with Retry-After 10.
errors::PublicError draining_error();

// The request's guard, counted as served and active; its released work runs on `executor`
// (the handler's own, `co_await boost::asio::this_coro::executor`).
settlement::AttemptGuard new_guard(boost::asio::any_io_executor executor, std::shared_ptr<bridge::Bridge> bridge,
                                   std::shared_ptr<rt::TaskCounter> in_flight, std::string request_id,
                                   rt::Instant start);

// A permit of the admission semaphore, or the error answer after the request was abandoned
// (deadline passed: 503 "deadline_exceeded"; semaphore closed: 503 "gateway_draining"). A free
// permit is granted even past the deadline.
// The state must outlive the wait.
boost::asio::awaitable<std::expected<rt::Permit, http::Response>> acquire_permit(rt::Instant deadline,
                                                                                 const server::AppState& state,
                                                                                 settlement::AttemptGuard& guard);
// A permit free at once (its wait recorded as zero), or none: `acquire_permit` without the
// coroutine, for the common case of a semaphore with room.
std::optional<rt::Permit> try_permit(const server::AppState& state);

// 500 "internal_error" for an admission reply the route cannot use, after abandoning the
// request the reply names (an object with a non-empty "request_id" text).
boost::asio::awaitable<http::Response> wire_drift_response(rt::Instant start, server::AppState state,
                                                           boost::json::value reply);

}  // namespace qvn::admission
