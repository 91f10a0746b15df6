/*
 * Finishes a text answer: turns a refusal that came with text into a normal completion, builds the
 * head of a streamed answer, and sends a whole body either directly or after publishing it under
 * the held idempotency key. With a key, the client's answer and the stored record are made from
 * the same fields, and a failed publish replaces the answer with an error.
 */
#include "routes/answer.hpp"

#include "admission/settlement.hpp"
#include "http/headers.hpp"
#include "server/respond.hpp"

#include <algorithm>
#include <utility>

namespace qvn::text_route {

namespace asio = boost::asio;
using E = events::Event;

bool refusal_text(const events::Event& event) {
    return event.is<E::RefusalDelta>() || event.is<E::ProviderRefusalDelta>();
}

bool refusal_failure(const events::Event& event) {
    const auto* failed = event.get_if<E::Failed>();
    return failed && failed->failure.failure_class == errors::FailureClass::refusal;
}

std::optional<errors::Failure> rewrite_refusal(std::vector<events::Event>& events) {
    // The empty test must come first, as back() on an empty vector is undefined.
    if (events.empty() || !refusal_failure(events.back())) return std::nullopt;
    // A refusal delta followed by a refusal failure becomes delta, Completed. A lone refusal
    // failure stays, or the client would see a completion with nothing in it.
    if (std::none_of(events.begin(), events.end(), refusal_text)) return std::nullopt;
    // Copied before the next line overwrites the event that holds it.
    errors::Failure refusal = events.back().get_if<E::Failed>()->failure;
    events.back() = E::Completed{};
    return refusal;
}

errors::Failure encode_failure() {
    return errors::Failure::make(errors::FailureClass::internal, std::string(kEncodeFailureMessage));
}

errors::Failure stopping_failure() { return settlement::cancelled_failure(); }

admission::HeaderList sorted_headers(admission::HeaderList headers) {
    // Gives the record one header order, whatever order the headers were served in.
    std::sort(headers.begin(), headers.end());
    return headers;
}

http::Response stream_head(admission::HeaderList served, std::unique_ptr<http::BodyStream> body) {
    http::Headers headers;
    // One extra slot for the content type.
    headers.reserve(served.size() + 1);
    headers.append("content-type", std::string(respond::kEventStreamContentType));
    for (auto& [name, value] : served) {
        // An invalid header is left out and the rest of the answer still goes.
        if (http::valid_header_name(name) && http::valid_header_value(value))
            headers.append(std::move(name), std::move(value));
    }
    return http::Response::streamed(200, std::move(headers), std::move(body));
}

namespace {

// The held key's path: a coroutine of its own, so that a request without a key (most) makes only
// the small frame of `publish_or_answer`, which Asio recycles.
asio::awaitable<http::Response> publish_held(std::optional<replay::OwnerLease>& lease, std::string_view content_type,
                                             const admission::HeaderList& served, std::string body) {
    replay::CachedResponse record;
    record.content_type = std::string(content_type);
    record.headers = sorted_headers(served);
    record.body = std::move(body);
    record.status = 200;
    // The client gets what the store keeps; a copy is answered, the record is published.
    http::Response answer = respond::cached_response(record.status, record.content_type, record.headers, record.body);
    // Empties the caller's lease before the await, so the caller no longer holds it even if
    // publishing fails.
    std::optional<replay::OwnerLease> owner = std::exchange(lease, std::nullopt);
    auto published = co_await owner->complete(std::move(record));
    if (!published) co_return respond::error_response(published.error());
    co_return answer;
}

}  // namespace

asio::awaitable<http::Response> publish_or_answer(std::optional<replay::OwnerLease>& lease,
                                                  std::string_view content_type,
                                                  admission::HeaderList served, std::string body) {
    // Without a key the body is moved straight into the answer and no copy is made here.
    if (!lease) co_return respond::body_response(content_type, std::move(served), std::move(body));
    co_return co_await publish_held(lease, content_type, served, std::move(body));
}

}  // namespace qvn::text_route
