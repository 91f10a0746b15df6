// What a provider's non-success answer becomes: the status table refined by the rate-limit
// headers, the Retry-After hint and a small, bounded, time-limited read of the error body.
#pragma once
#include "failures/errors.hpp"
#include "failures/retry_after.hpp"
#include "upstream/engine.hpp"
#include "upstream/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::upstream {

namespace asio = boost::asio;

inline constexpr std::size_t kErrorBodyLimit = 16'384;
inline constexpr std::chrono::milliseconds kErrorBodyTimeLimit{2'000};
inline constexpr std::chrono::milliseconds kThrottledErrorBodyTimeLimit{250};

inline constexpr std::string_view kProviderRoutingMessage =
    "provider does not route this model for the gateway's account; ask the gateway operator to change or disable "
    "the lane";
inline constexpr std::string_view kProviderReferenceMessage =
    "the request references a provider-side item, response, or conversation the provider does not hold; resend "
    "that content inline";

struct RateLimitFacts {
    std::optional<boost::json::object> headers;
    std::optional<std::uint32_t> retry_after;
};

// The harvested rate-limit headers and the hint of the first "retry-after" header.
RateLimitFacts rate_limit_facts(const http::Headers& headers, std::chrono::system_clock::time_point now);

// The status table with the rate-limit facts attached and, unless the class is
// invalid_request, the detail "http <status>".
errors::Failure base_failure(std::uint16_t status, const RateLimitFacts& facts);

// Whether the body can still change the verdict for this status and dialect.
bool reads_error_body(std::uint16_t status, std::string_view dialect, const errors::Failure& base);

// The refinement by the error body (absent when none could be read); the result carries the
// rate-limit facts.
errors::Failure refine_failure(std::uint16_t status, std::string_view dialect, errors::Failure base,
                               std::optional<std::string_view> body, const boost::json::value* payload,
                               const RateLimitFacts& facts);

// Reads at most kErrorBodyLimit bytes until the deadline; nothing when the body is larger, broken,
// not UTF-8 or late.
asio::awaitable<std::optional<std::string>> read_error_body(engine::BodyStream& body,
                                                            std::chrono::steady_clock::time_point deadline);

// The whole classification of a response whose status lies outside 200 to 299; always a failure.
asio::awaitable<errors::Failure> non_success_failure(engine::Response response, std::uint16_t status,
                                                     std::string_view dialect,
                                                     std::chrono::steady_clock::duration header_timeout,
                                                     std::chrono::steady_clock::time_point waiting_since,
                                                     const boost::json::value* payload);

// "http <status>: <detail>", or nothing without a detail.
std::optional<std::string> detail_with_status(std::optional<std::string> detail, std::uint16_t status);

// The provider's error message (lower-cased) names an exhausted account.
bool is_quota_message(std::optional<std::string_view> body, std::string_view dialect);
// The provider's error message complains about where the system message stands.
bool is_system_message_placement(std::optional<std::string_view> body, std::string_view dialect);
// Only for "openai_responses": the provider refused encrypted reasoning it could not verify.
bool is_encrypted_reasoning_rejection(std::optional<std::string_view> body, std::string_view dialect);

}  // namespace qvn::upstream
