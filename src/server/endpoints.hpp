// The operational endpoints (liveness, readiness, metrics, usage, models) and the 404 fallback.
#pragma once
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace qvn::server {

// The control-plane methods these endpoints relay.
inline constexpr std::string_view kReadinessMethod = "readiness";
inline constexpr std::string_view kMetricsJsonMethod = "metrics_json";
// The reply must be an object with a string member `text`.
inline constexpr std::string_view kMetricsTextMethod = "metrics_text";
inline constexpr std::string_view kUsageJsonMethod = "usage_json";
// The reply must be an object with a string member `html`.
inline constexpr std::string_view kUsagePageMethod = "usage_page";
inline constexpr std::string_view kModelsMethod = "models";
// Takes `model_id` beside `raw_key`, so its argument is built apart from that of the other keyed
// methods.
inline constexpr std::string_view kModelDetailMethod = "model_detail";

// Written by hand and tied to no route table: a route added or removed has to be changed here as
// well.
inline constexpr std::string_view kUnknownRouteMessage =
    "Unknown route. The gateway serves /v1/models, /v1/chat/completions, /v1/responses, /v1/messages, "
    "/v1/messages/count_tokens, /health/live, /health/ready, /metrics, /metrics.json, /usage, and /usage.json.";

// The handlers take their parameters by value so that the coroutine frame owns them across
// suspensions; a reference could outlive the caller's object.
boost::asio::awaitable<http::Response> health_live(AppState state, http::Request request);
boost::asio::awaitable<http::Response> health_ready(AppState state, http::Request request);
boost::asio::awaitable<http::Response> metrics_json(AppState state, http::Request request);
boost::asio::awaitable<http::Response> metrics_text(AppState state, http::Request request);
// Works with or without a key, as usage_page does; models and model_detail insist on one.
boost::asio::awaitable<http::Response> usage_json(AppState state, http::Request request);
boost::asio::awaitable<http::Response> usage_page(AppState state, http::Request request);
boost::asio::awaitable<http::Response> models(AppState state, http::Request request);
boost::asio::awaitable<http::Response> model_detail(AppState state, http::Request request);
// The one handler here that bumps the activity counter.
boost::asio::awaitable<http::Response> unknown_route(AppState state, http::Request request);

// "{}" without an authorization header, {"raw_key": key} with a valid one, else the 401.
std::expected<std::string, errors::PublicError> usage_argument(const http::Headers& headers);

}  // namespace qvn::server
