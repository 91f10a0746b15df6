// Opening a provider request: sending it through the provider client, waiting for the
// response head under its deadline, and turning every non-success into a failure; plus the
// short, masked description of a transport error that failures carry.
#pragma once
#include "failures/dialect.hpp"
#include "failures/errors.hpp"
#include "upstream/engine.hpp"
#include "upstream/http.hpp"
#include "upstream/provider_client.hpp"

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

inline constexpr std::string_view kHeaderTimeoutMessage = "provider did not send response headers in time";

using OpenResult = std::expected<engine::Response, errors::Failure>;

// Header name → value pairs as the caller merged them (rung headers and the signer's).
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// One rung's provider request as the attempt ladders hand it over; the open owns all of it.
// Build it as a named value before awaiting the open: g++ 12 miscompiles a braced temporary
// of it inside a co_await expression (its members are freed twice).
struct OpenRequest {
    std::string url;
    HeaderMap headers;
    std::string idempotency_key;
    // The JSON body when no raw body is given; read again for the "model" of an error answer.
    boost::json::value payload;
    std::optional<std::string> raw_body;
    dialects::Dialect dialect;
    // The raw body's Content-Type, sent after every other header (none when absent).
    std::optional<std::string> raw_content_type;
    // The client reads the answer as a stream (ProviderRequest::streamed).
    bool streamed = false;
    // When set, the JSON body is read from here instead of `payload`: a caller whose payload
    // outlives the open lends it rather than copying it for every open.
    const boost::json::value* borrowed_payload = nullptr;
    const boost::json::value& json_payload() const { return borrowed_payload ? *borrowed_payload : payload; }
};

// "<stage> <kind word>[: <innermost cause, whitespace collapsed, masked, first 120 characters>]";
// the stage is "open" or "stream".
std::string transport_error_detail(std::string_view stage, const http::HttpError& error);

// The failure of a body that broke while being read (the relay's stream stage): transport,
// retryable on the same deployment and failover-eligible, with the "stream" detail.
errors::Failure stream_transport_failure(const http::HttpError& error);

// The pull shape the relay reads: the next chunk, the end, or the stream-stage transport
// failure of a body that broke.
asio::awaitable<std::expected<std::optional<std::string>, errors::Failure>> next_chunk(engine::BodyStream& body);

// No head before the deadline, or a client time-out: timeout, failover-eligible only.
errors::Failure header_timeout_failure();

// What the head wait of one open gave, as the attempt ladders see it: a 2xx response comes
// back unread, anything else becomes a failure (non-success statuses through
// `non_success_failure`). With the decision dialect, a status failure is never retried on
// the same deployment, fails over only for 401, and is marked rejected by the decision
// provider for 400, 401, 403, 404 and 422. `waiting_since` is when the head wait began.
asio::awaitable<OpenResult> classify_open(OpenHead head, Clock::time_point waiting_since, Clock::duration header_timeout,
                                          const boost::json::value* payload, dialects::Dialect dialect);

// One provider request: POST to the URL with every header marked sensitive (a header named
// idempotency-key is dropped), "Idempotency-Key" unless the dialect is the decision dialect,
// and the raw body when given, else the payload as compact JSON; then the head wait of at
// most `header_timeout` and `classify_open`.
asio::awaitable<OpenResult> open_upstream(Clock::duration header_timeout, const ProviderClient& client,
                                          OpenRequest request);

// The entry point of the attempt ladders; the same as `open_upstream`.
asio::awaitable<OpenResult> open_stream(Clock::duration header_timeout, const ProviderClient& client,
                                        OpenRequest request);

// Whether the request of an open that ended with this head may have reached the provider: not
// when the egress rule refused its URL, it could not be built, or no connection was made (name
// resolution, connect, TLS handshake). A time-out or a failure after the connection counts as
// sent, since the provider may have received it.
bool request_may_have_left(const OpenHead& head);

// An open's result with whether its request may have reached the provider.
struct SentOpen {
    OpenResult result;
    bool sent = true;
};

// `open_stream`, telling also whether the request may have left the process.
asio::awaitable<SentOpen> open_stream_sent(Clock::duration header_timeout, const ProviderClient& client,
                                           OpenRequest request);

}  // namespace qvn::upstream

namespace qvn::upstream::network {

// The one refusal of the egress rule: class transport, failover-eligible, never retried on
// the same deployment.
errors::Failure refused();

// The endpoint rule of `allowed_url` as a failure.
std::expected<void, errors::Failure> validate_url(const http::Url& url);

}  // namespace qvn::upstream::network
