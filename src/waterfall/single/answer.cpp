/*
 * Carries out one exchange with a provider and ends with either the whole answer body in memory or
 * a single failure. The request is opened while the guard is marked as dispatched, a success
 * status marks it as opened, and the body stream is then read chunk by chunk into one string. Size
 * is checked twice: against the announced length before reading, and against the bytes that really
 * arrive. Nothing is retried here; the flags on a failure tell the caller what it may do next.
 */
#include "waterfall/single/answer.hpp"

#include "dialects/step.hpp"
#include "failures/rate_limit_headers.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace qvn::waterfall::single {

namespace {

namespace asio = boost::asio;
using errors::Failure;
using errors::FailureClass;


// Both flags are overwritten after the failure is made, so they follow the route's texts and not
// whatever the class starts with.
Failure flagged(FailureClass failure_class, std::string_view message, bool retryable, bool failover) {
    auto failure = Failure::make(failure_class, std::string(message));
    failure.retryable_same_deployment = retryable;
    failure.failover_eligible = failover;
    return failure;
}

// The result is a view into the argument and must not outlive it. For " \t42 " the first kept
// index is 2 and the last is 3, which gives length 2 and "42".
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

Failure response_limit_failure() {
    return Failure::make(FailureClass::malformed_response, std::string(dialects::kResponseLimitMessage));
}

std::optional<std::uint64_t> announced_length(const upstream::http::Headers& headers) {
    const auto value = headers.get("content-length");
    if (!value) return std::nullopt;
    const std::string_view digits = trimmed(*value);
    // Checking every character first makes "+5" or "12, 12" count as no announcement, where
    // parsing alone would accept the leading 12 of the second.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // Saturating keeps an uncountable length above the limit, so the read is refused; returning
    // nothing would let it pass as unannounced.
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return length;
}

asio::awaitable<std::expected<std::string, Failure>> read_bounded_body(upstream::engine::BodyStream& body,
                                                                       const upstream::http::Headers& headers,
                                                                       rt::Duration timeout, rt::Instant deadline,
                                                                       BodyTexts texts) {
    const auto announced = announced_length(headers);
    if (announced && *announced > kResponseLimitBytes) co_return std::unexpected(response_limit_failure());
    std::string bytes;
    // An announced length (within the limit) is set aside whole: growing by doubling would copy
    // the body and leave the outgrown blocks behind, while pages set aside and never filled (a
    // provider that announces more than it sends) are never made resident.
    if (announced) bytes.reserve(static_cast<std::size_t>(*announced));
    for (;;) {
        // What the transfer already holds is taken without arming a wait.
        auto item = body.try_read();
        // The item has layers: empty means nothing is ready, then comes an error or a value, and
        // an empty value is the end of the body.
        if (!item) {
            // The bound is computed anew for each wait, so a steady body may take longer than
            // `timeout` in total. With 10 s per chunk and a deadline at 25 s, a wait begun at 20 s
            // ends at 25 s.
            const auto until = std::min(rt::deadline_after(timeout), deadline);
            auto waited = co_await body.read_until(until);
            if (!waited) co_return std::unexpected(flagged(FailureClass::timeout, texts.late_body, false, texts.eligible));
            item = std::move(waited);
        }
        if (!*item) {
            co_return std::unexpected(
                flagged(FailureClass::transport, texts.chunk_error, texts.eligible, texts.eligible));
        }
        if (!**item) co_return bytes;
        const std::string& chunk = ***item;
        // Subtracting cannot wrap, because `bytes` never exceeds the limit. With 67,108,860 bytes
        // held, a chunk of 4 still fits and one of 5 is refused.
        if (chunk.size() > kResponseLimitBytes - bytes.size()) co_return std::unexpected(response_limit_failure());
        bytes += chunk;
    }
}

asio::awaitable<std::expected<ProviderAnswer, Failure>> fetch(const upstream::ProviderClient& provider,
                                                              settlement::AttemptGuard& guard,
                                                              upstream::OpenRequest request, rt::Duration timeout,
                                                              rt::Instant deadline, BodyTexts texts,
                                                              bool harvest_rate_limits) {
    upstream::SentOpen opened;
    {
        settlement::DispatchMark dispatched(guard);
        auto opening = upstream::open_stream_sent(timeout, provider, std::move(request));
        opened = co_await std::move(opening);
        // Reached only once the open has finished, so a fetch dropped while waiting does not
        // withdraw its mark.
        if (!opened.sent) dispatched.withdraw();
    }
    if (!opened.result) co_return std::unexpected(std::move(opened.result.error()));
    guard.mark_opened();

    upstream::engine::Response response = std::move(*opened.result);
    if (harvest_rate_limits) {
        // Taken before the body is read, so the guard has them even when the read fails, and
        // before the headers are moved into the answer.
        guard.rate_limit_headers() =
            rate_limit_headers::harvest_rate_limit_headers(rate_limit_headers::HeaderList(response.headers.entries()));
    }
    auto reading = read_bounded_body(response.body, response.headers, timeout, deadline, texts);
    auto body = co_await std::move(reading);
    // Leaving drops the transfer: a body given up part way is aborted, not drained.
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The headers may be moved only now, since the read above held a reference to them.
    ProviderAnswer answer{std::move(response.headers), std::move(*body)};
    co_return answer;
}

}  // namespace qvn::waterfall::single
