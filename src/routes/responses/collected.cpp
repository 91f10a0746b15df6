/*
 * Turns the complete event list of one attempt into a single HTTP response, along two paths. For a
 * committed attempt the order is fixed: rewrite a refusal, seal the carrier, encode the body, then
 * remember and settle together, and publish last. For an attempt that is already settled, the
 * events are only rendered and the answer published. Both paths pass the caller's lease slot on to
 * whichever ending they reach, so a new early return must go through one of those endings too.
 */
#include "routes/responses/collected.hpp"

#include "json/writer.hpp"
#include "replay/retention.hpp"
#include "routes/answer.hpp"
#include "routes/collected_end.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/responses/encoder.hpp"
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <utility>

namespace qvn::route_responses {
namespace {

namespace asio = boost::asio;

// Gives the key up (awaited) and answers the error.
asio::awaitable<http::Response> fail(std::optional<replay::OwnerLease>& lease, errors::PublicError error) {
    return text_route::refuse(lease, respond::error_response, std::move(error));
}

}  // namespace

asio::awaitable<http::Response> respond_from_responses_events(const admission::Admission& admission,
                                                              settlement::AttemptGuard& guard,
                                                              std::optional<replay::OwnerLease>& lease,
                                                              CollectedAnswer answer) {
    // The answer is a by-value parameter and lives in the coroutine frame, so this reference stays
    // valid across the waits below.
    std::vector<events::Event>& events = answer.events;
    text_route::CollectedEnd end(guard, lease, respond::error_response, answer.tool_names, answer.usage);
    // A value here does not end the request: the answer is still encoded for the client, and the
    // failure goes only to the settlement below. It runs before sealing and encoding so that both
    // read the same list.
    std::optional<errors::Failure> refusal = text_route::rewrite_refusal(events);

    // Two layers come back: an error ends the answer, while a success may still hold no carrier.
    // An empty text counts as a carrier, so test the optional and not the string.
    auto sealed =
        co_await route_chat::seal_reasoning_events(guard.bridge(), admission.request_id, events, answer.depth);
    if (!sealed) co_return co_await end.fail(sealed.error().boundary());
    std::optional<std::string> carrier = std::move(*sealed);

    // Built even when the client gets an event stream, because the failure and incomplete marks
    // that steer the settlement are read from this result.
    auto built =
        responses_completion(admission, admission.responses_envelope_at(answer.depth), answer.created, events, carrier);
    if (!built) co_return co_await end.unbuilt(std::move(built.error()));
    end.take(*built);
    // Encoding worked here, but the events themselves amount to a failed answer; the check above
    // covers encoding that did not work.
    if (built->failure) co_return co_await end.fail(built->failure->boundary());

    // The whole answer is encoded before anything is remembered or settled: an answer that
    // cannot be sent is settled as failed, never billed as a success.
    std::string body;
    std::string_view content_type = text_route::kJsonContentType;
    if (answer.sse_body) {
        // The envelope is fetched a second time because the first one was moved into the
        // completion.
        auto sse =
            responses_sse(admission, admission.responses_envelope_at(answer.depth), answer.created, events, carrier);
        if (!sse) co_return co_await end.fail(text_route::encode_failure(), errors::PublicError::internal());
        body = std::move(*sse);
        content_type = text_route::kEventStreamContentType;
    } else {
        body = encode::compact_json(built->body);
    }

    // Remembered just before the settlement, in its bridge job: one hand-off for both. A failed
    // `remember` does not stop the settlement; its error is what the client then gets.
    responses_retention::ResponsesRetention retention;
    // Only an answer that encoded successfully gets this far, so a failed one is never tracked or
    // remembered.
    for (const auto& event : events) retention.track(event, relay::event_retained_bytes(event));
    auto remember = responses_retention::remember_call(admission.request_id, retention, carrier);
    auto settled = co_await end.settle_after(std::move(remember), std::move(refusal), built->incomplete);
    // An absent `preceding` means there is no remember result to check; a present one holding an
    // error is answered first. If both steps failed, the client therefore gets the remember error
    // and not the internal one.
    if (settled.preceding && !*settled.preceding) co_return co_await end.refuse(std::move(settled.preceding->error()));
    if (!settled.settled) co_return co_await end.refuse(errors::PublicError::internal());
    co_return co_await end.publish(admission, answer, content_type, std::move(body));
}

asio::awaitable<http::Response> settled_responses_response(const admission::Admission& admission,
                                                           std::optional<replay::OwnerLease>& lease,
                                                           waterfall::SettledAttempt settled,
                                                           std::optional<std::string> client_request_id,
                                                           std::int64_t created) {
    std::vector<events::Event>& events = settled.events;
    // The ladder has settled the attempt already: a withheld refusal is not needed here.
    const bool rewritten = text_route::rewrite_refusal(events).has_value();
    // A rewritten refusal counts as an answer, not a failure. The empty check must come before
    // back(), which is undefined on an empty vector.
    const bool failed = !rewritten && !events.empty() && events.back().is<events::Event::Failed>();

    if (failed && !admission.stream) {
        auto error = relay::collection_public_error(events.back().get_if<events::Event::Failed>()->failure.boundary());
        co_return co_await fail(lease, std::move(error));
    }

    admission::ServedFacts facts{settled.depth, settled.repaired, settled.empty_completion};
    auto served = admission::served_headers(admission, client_request_id, facts);
    auto envelope = admission.responses_envelope_at(settled.depth);
    if (admission.stream) {
        // The envelope is moved into exactly one of the two encoders, as this branch always
        // returns. No carrier is sealed on this path, hence the nullopt.
        auto body = responses_sse(admission, std::move(envelope), created, events, std::nullopt);
        if (!body) co_return co_await fail(lease, std::move(body.error()));
        if (failed) {
            // A stream reports the failure in its own events, as a 200 answer that is not kept.
            co_await replay::abandon_held(lease);
            co_return respond::sse_body_response(std::move(served), std::move(*body));
        }
        co_return co_await text_route::publish_or_answer(lease, text_route::kEventStreamContentType, std::move(served),
                                                         std::move(*body));
    }

    auto built = responses_completion(admission, std::move(envelope), created, events, std::nullopt);
    if (!built) co_return co_await fail(lease, std::move(built.error()));
    // A list ending in a Failed event has already returned above unless it was rewritten, so this
    // catches a failure that only building the object brings out.
    if (built->failure) co_return co_await fail(lease, built->failure->boundary().public_error());
    co_return co_await text_route::publish_or_answer(lease, text_route::kJsonContentType, std::move(served),
                                                     encode::compact_json(built->body));
}

}  // namespace qvn::route_responses
