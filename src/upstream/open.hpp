// Opening a provider request: sending it through the provider client, waiting for the
// response head under its deadline, and turning every non-success into a failure; plus the
// short, masked description of a transport error that failures carry.
#pragma once
#include "errors.hpp"
#include "upstream/engine.hpp"
#include "upstream/http.hpp"
#include "upstream/network.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::upstream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The native decision upstream: no idempotency header, no error body read.
inline constexpr std::string_view kDecisionDialect = "veltrane_orbitalis";

inline constexpr std::string_view kHeaderTimeoutMessage = "provider did not send response headers in time";
inline constexpr std::string_view kTransportFailedMessage = "provider transport failed; retry the request";

using OpenResult = std::expected<engine::Response, errors::Failure>;

// Header name → value pairs as the caller merged them (rung headers and the signer's).
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// "<stage> <kind word>[: <innermost cause, whitespace collapsed, masked, first 120 characters>]";
// the stage is "open" or "stream".
std::string transport_error_detail(std::string_view stage, const http::HttpError& error);

// The failure of a body that broke while being read (the relay's stream stage): transport,
// retryable on the same deployment and failover-eligible, with the "stream" detail.
errors::Failure stream_transport_failure(const http::HttpError& error);

// No head before the deadline, or a client time-out: timeout, failover-eligible only.
errors::Failure header_timeout_failure();

// now + timeout, or the far future when the sum does not fit.
Clock::time_point saturating_deadline(Clock::time_point now, Clock::duration timeout);

// Waits for the head of the request in flight, no longer than `header_timeout`; a 2xx response
// comes back unread, anything else becomes a failure (non-success statuses through
// `non_success_failure`). With `decision` set, a status failure is never retried on the same
// deployment, fails over only for 401, and is marked rejected by the decision provider for
// 400, 401, 403, 404 and 422.
asio::awaitable<OpenResult> classify_open(engine::PendingResponse pending, Clock::duration header_timeout,
                                          const boost::json::value* payload, bool decision, std::string dialect);

// One provider request: POST to `url` with every header marked sensitive (a header named
// idempotency-key is dropped), "Idempotency-Key" unless the dialect is the decision dialect,
// and the raw body when given, else the payload as compact JSON; then `classify_open`.
asio::awaitable<OpenResult> open_upstream(Clock::duration header_timeout, const network::UpstreamClient& client,
                                          std::string url, HeaderMap headers, std::string idempotency_key,
                                          const boost::json::value& payload, std::optional<std::string> raw_body,
                                          std::string dialect);

// The entry point of the attempt ladders; the same as `open_upstream`.
asio::awaitable<OpenResult> open_stream(Clock::duration header_timeout, const network::UpstreamClient& client,
                                        std::string url, HeaderMap headers, std::string idempotency_key,
                                        const boost::json::value& payload, std::optional<std::string> raw_body,
                                        std::string dialect);

}  // namespace qvn::upstream
