// One single-answer attempt's exchange with its provider: the request sent, the guard's marks
// set as it leaves and as its answer opens, and the whole answer body read under the gateway
// response limit and a wait bound per chunk.
#pragma once
#include "admission/attempt_guard.hpp"
#include "failures/errors.hpp"
#include "failures/open.hpp"
#include "rt/time.hpp"
#include "upstream/engine.hpp"
#include "upstream/http.hpp"
#include "upstream/provider_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::waterfall::single {

// The most a provider answer may hold; an answer of exactly this many bytes is read.
inline constexpr std::uint64_t kResponseLimitBytes = 67'108'864;

// What a route's body-read failures say, and whether they may be retried or fail over.
struct BodyTexts {
    std::string_view chunk_error;  // the body broke while being read (class transport)
    std::string_view late_body;    // a chunk did not come within the wait (class timeout)
    // A broken body may be retried on the rung and fail over, a late one fail over.
    bool eligible = true;
};

// A provider answer read whole, with its success status's headers.
struct ProviderAnswer {
    upstream::http::Headers headers;
    std::string body;
};

// Class malformed_response, "provider output exceeded the gateway response limit", no flags.
errors::Failure response_limit_failure();

// The length the headers announce exactly (Content-Length), when they do; a length too large
// to count is the largest count.
std::optional<std::uint64_t> announced_length(const upstream::http::Headers& headers);

// The whole body: refused before any read when its announced length is above the limit, and
// when a chunk would bring it above the limit; each wait for a chunk lasts at most `timeout`
// and never past `deadline`.
boost::asio::awaitable<std::expected<std::string, errors::Failure>> read_bounded_body(
    upstream::engine::BodyStream& body, const upstream::http::Headers& headers, rt::Duration timeout,
    rt::Instant deadline, BodyTexts texts);

// Sends the request (its head awaited for at most `timeout`) and reads its whole answer. The
// guard is marked dispatched as the request leaves, unless the open tells it never did, and
// opened once a success status arrives (with `keep_rate_limits`, the rate-limit headers of that
// answer then replace the guard's); the open's failure (transport, head time-out, error
// status) or the read's is the result otherwise.
boost::asio::awaitable<std::expected<ProviderAnswer, errors::Failure>> fetch(
    const upstream::ProviderClient& provider, settlement::AttemptGuard& guard, upstream::OpenRequest request,
    rt::Duration timeout, rt::Instant deadline, BodyTexts texts, bool keep_rate_limits = false);

}  // namespace qvn::waterfall::single
