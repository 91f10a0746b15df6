/*
 * Sends one provider request and folds its outcome into either an unread 2xx response or a failure
 * the attempt ladders can act on. Control funnels from open_stream through open_upstream into
 * open_stream_sent, which builds the request, waits for the head under a deadline, notes whether
 * the request may have left, and hands the head to classify_open. Transport errors get their
 * wording from transport_error_detail, where the cause is cleaned, masked and then cut, in that
 * order. No state is shared between calls; an open's data lives in its coroutine frame.
 */
#include "failures/open.hpp"

#include "json/writer.hpp"
#include "failures/param_attribution.hpp"
#include "failures/non_success.hpp"
#include "failures/transport_failure.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "rt/time.hpp"
#include "upstream/network.hpp"

namespace qvn::upstream {

namespace {

// Applied after masking: cutting first could strip the digits off an identifier, and the rest
// would no longer look like one to the masker.
constexpr std::size_t kDetailCauseCharacters = 120;

// The words of the text joined by single spaces. The text is a transport library's message,
// not checked to be UTF-8: a stray byte is a character of its own.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        auto [c, length] = utf8::decode_lenient(text, i);
        if (utf8::is_white_space(c)) {
            // White space before the first word sets nothing and a trailing run is never written
            // out, so "  a \n b " gives "a b".
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// The tests run from most to least telling: a connect that timed out reads "timed out", and the
// kind counts only when neither earlier test matched.
std::string_view kind_word(const http::HttpError& error) {
    if (error.timeout) return "timed out";
    if (error.has_connect_cause()) return "connect failed";
    switch (error.kind) {
        case http::ErrorKind::request:
            return "request failed";
        case http::ErrorKind::redirect:
            return "redirect refused";
        case http::ErrorKind::body:
            return "body read failed";
        case http::ErrorKind::decode:
            return "decode failed";
        case http::ErrorKind::status:
        case http::ErrorKind::builder:
        case http::ErrorKind::other:
            return "failed";
    }
    return "failed";
}

}  // namespace

std::string transport_error_detail(std::string_view stage, const http::HttpError& error) {
    std::string head(stage);
    head += ' ';
    head.append(kind_word(error));
    if (error.causes.empty()) return head;
    std::string text = collapse_white_space(error.causes.back().text);
    // The empty keep list exempts no word here, so a host label such as "node7" comes out as
    // "[redacted]".
    text = param_attribution::bounded_masked_line(text, {});
    text = std::string(utf8::first_characters(text, kDetailCauseCharacters));
    // A cause of nothing but white space leaves the head alone, without a dangling colon.
    if (text.empty()) return head;
    return head + ": " + text;
}

errors::Failure stream_transport_failure(const http::HttpError& error) {
    return transport_failed(transport_error_detail("stream", error));
}

errors::Failure header_timeout_failure() {
    // The two flags are same-deployment retry, then failover.
    return flagged_failure(errors::FailureClass::timeout, kHeaderTimeoutMessage, false, true);
}

asio::awaitable<std::expected<std::optional<std::string>, errors::Failure>> next_chunk(engine::BodyStream& body) {
    auto item = co_await body.read();
    if (!item) co_return std::unexpected(stream_transport_failure(item.error()));
    co_return std::move(*item);
}

asio::awaitable<OpenResult> classify_open(OpenHead head, Clock::time_point waiting_since, Clock::duration header_timeout,
                                          const boost::json::value* payload, dialects::Dialect dialect) {
    if (!head) {
        // Tested before the error itself, because a refusal by the egress rule has its own failure
        // and its error details are not consulted.
        if (head.error().endpoint_refused) co_return std::unexpected(network::refused());
        if (head.error().error.timeout) co_return std::unexpected(header_timeout_failure());
        co_return std::unexpected(transport_failed(transport_error_detail("open", head.error().error)));
    }
    const std::uint16_t status = head->status;
    if (status >= 200 && status <= 299) co_return std::move(*head);
    auto failure = co_await non_success_failure(std::move(*head), status, dialect.name(), header_timeout,
                                                waiting_since, payload);
    // Overwrites just these three flags and keeps the rest of the general classification. A 503
    // thus ends with all three false, while a 401 is both failover-eligible and marked rejected.
    if (dialect == dialects::Dialect::veltrane_orbitalis) {
        failure.retryable_same_deployment = false;
        failure.failover_eligible = status == 401;
        failure.decision_provider_rejected =
            status == 400 || status == 401 || status == 403 || status == 404 || status == 422;
    }
    co_return std::unexpected(std::move(failure));
}

asio::awaitable<OpenResult> open_upstream(Clock::duration header_timeout, const ProviderClient& client,
                                          OpenRequest request) {
    // The client is held by reference through the suspension, so it must outlive this awaitable.
    // The sent flag is dropped here; a caller that needs it awaits open_stream_sent itself.
    auto opening = open_stream_sent(header_timeout, client, std::move(request));
    auto sent = co_await std::move(opening);
    co_return std::move(sent.result);
}

asio::awaitable<OpenResult> open_stream(Clock::duration header_timeout, const ProviderClient& client,
                                        OpenRequest request) {
    co_return co_await open_upstream(header_timeout, client, std::move(request));
}

bool request_may_have_left(const OpenHead& head) {
    if (head) return true;
    if (head.error().endpoint_refused) return false;
    const auto& error = head.error().error;
    // A connect cause outweighs a time-out: a time-out that carries one counts as not sent.
    return error.kind != http::ErrorKind::builder && !error.has_connect_cause();
}

asio::awaitable<SentOpen> open_stream_sent(Clock::duration header_timeout, const ProviderClient& client,
                                           OpenRequest request) {
    ProviderRequest sent{.url = std::move(request.url), .streamed = request.streamed};
    sent.headers.reserve(request.headers.size() + 1);
    for (auto& [name, value] : request.headers) {
        // Compared without regard to case, so a caller's own key can't travel beside the one added
        // below.
        if (ascii::iequals(name, "idempotency-key")) continue;
        sent.headers.push_back({std::move(name), std::move(value), true});
    }
    if (request.dialect != dialects::Dialect::veltrane_orbitalis) {
        sent.headers.push_back({"Idempotency-Key", std::move(request.idempotency_key), false});
    }
    if (request.raw_body) {
        sent.body = std::move(*request.raw_body);
        sent.content_type = std::move(request.raw_content_type);
    } else {
        sent.body = encode::compact_json(request.json_payload());
        sent.content_type = "application/json";
    }
    // Taken after the body is encoded, so serialising a large payload doesn't eat into the header
    // wait; the deadline and the classification share this instant.
    const auto started = Clock::now();
    // The awaitable is named before it is awaited: g++ 12 mishandles a by-value class argument
    // built inside a co_await expression.
    auto opening = client.open(std::move(sent), rt::deadline_after(header_timeout, started));
    auto head = co_await std::move(opening);
    // Must be read before the head is moved into classify_open. The request stays in this frame
    // until then, which keeps the payload pointer passed below valid.
    const bool left = request_may_have_left(head);
    // Dropping the request in flight on return cancels it.
    auto result =
        co_await classify_open(std::move(head), started, header_timeout, &request.json_payload(), request.dialect);
    SentOpen out{std::move(result), left};
    co_return out;
}

}  // namespace qvn::upstream

namespace qvn::upstream::network {

errors::Failure refused() {
    return flagged_failure(errors::FailureClass::transport, kEndpointRefusedMessage, false, true);
}

// Shares refused() with classify_open, so a URL turned down beforehand and one refused during the
// open give the same failure.
std::expected<void, errors::Failure> validate_url(const http::Url& url) {
    if (!allowed_url(url)) return std::unexpected(refused());
    return {};
}

}  // namespace qvn::upstream::network
