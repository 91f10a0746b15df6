/*
 * Turns a collected list of events into one HTTP answer, either compact JSON or a whole event
 * stream encoded as one body. The first entry point owns the settlement: it seals reasoning,
 * builds the body, encodes it, remembers the continuation, settles through the guard once on
 * whichever path it takes, and only then publishes. The second gets an attempt that is settled
 * already, so it only encodes and answers. Both work on the caller's lease: an error path gives it
 * up before answering, and a good answer passes it to the publishing step.
 */
#include "routes/responses_collected.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "hosted/encoder_wiring.hpp"
#include "json/writer.hpp"
#include "replay/retention.hpp"
#include "routes/chat_collected.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <utility>

namespace qvn::route_responses {
namespace {

namespace asio = boost::asio;

// Gives the key up (awaited) and answers the error.
asio::awaitable<http::Response> fail(std::optional<replay::OwnerLease>& lease, errors::PublicError error) {
    co_await replay::abandon_held(lease);
    co_return respond::error_response(error);
}

// Copies the outcome text and moves the rest into the guard. The result matters only on the final
// path below; the early failure paths ignore it because the client gets an error either way.
asio::awaitable<bool> settle(settlement::AttemptGuard& guard, std::string_view outcome,
                             std::vector<std::string> tool_names, std::optional<events::Usage> usage,
                             std::optional<errors::Failure> failure) {
    co_return co_await guard.settle(std::string(outcome), std::move(tool_names), std::move(usage),
                                    std::move(failure), true);
}

}  // namespace

// The admission, guard and lease are references held across suspensions, so the caller must keep
// them alive until this coroutine ends. The answer is owned here, and its events are changed in
// place.
asio::awaitable<http::Response> respond_from_responses_events(const admission::Admission& admission,
                                                              settlement::AttemptGuard& guard,
                                                              std::optional<replay::OwnerLease>& lease,
                                                              server::AppState app, CollectedAnswer answer) {
    std::vector<events::Event>& events = answer.events;
    // Runs before sealing, building and encoding, because all of them read this same list. The
    // returned failure is kept for the settlement: the client still gets the built answer while
    // the attempt counts as failed.
    std::optional<errors::Failure> refusal = route_chat::rewrite_refusal(events);

    auto sealed =
        co_await route_chat::seal_reasoning_events(guard.bridge(), admission.request_id, events, answer.depth);
    // Two layers: an error here ends the request, while a success may still hold no carrier, which
    // the later steps accept.
    if (!sealed) {
        errors::Failure bounded = sealed.error().boundary();
        // Taken before the bounded failure is moved into the settlement.
        auto error = bounded.public_error();
        co_await settle(guard, settlement::kOutcomeFailed, answer.tool_names, answer.usage, std::move(bounded));
        co_return co_await fail(lease, std::move(error));
    }
    std::optional<std::string> carrier = std::move(*sealed);

    const auto hosted = admission.hosted();
    auto built = tool_search::completed_responses_body_for(hosted, admission.responses_envelope_at(answer.depth),
                                                           answer.created, events, carrier);
    // The two sides learn different things: the attempt is settled as a malformed response, and
    // the client gets the builder's own error.
    if (!built) {
        auto missing =
            errors::Failure::make(errors::FailureClass::malformed_response, std::string(dialects::kNoTerminalMessage));
        co_await settle(guard, settlement::kOutcomeFailed, answer.tool_names, answer.usage, missing.boundary());
        co_return co_await fail(lease, std::move(built.error()));
    }

    // Presence decides, not size: a usage from the builder replaces the collected one whole, even
    // if its counts are zero, and the two are never added together.
    std::optional<events::Usage> usage = built->usage ? built->usage : answer.usage;
    std::vector<std::string> tool_names = built->tool_names;
    // Holds for event-stream answers too: a failure found here becomes an error response, not a
    // failure event inside a stream.
    if (built->failure) {
        errors::Failure bounded = built->failure->boundary();
        auto error = bounded.public_error();
        co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage), std::move(bounded));
        co_return co_await fail(lease, std::move(error));
    }

    // The whole answer is encoded before anything is remembered or settled: an answer that
    // cannot be sent is settled as failed, never billed as a success.
    std::string body;
    std::string_view content_type = text_route::kJsonContentType;
    // The JSON body built above goes unused in this branch, but that build was still needed for
    // the usage, tool names, failure and incomplete flag.
    if (answer.sse_body) {
        auto sse = tool_search::encode_responses_sse(hosted, admission.responses_envelope_at(answer.depth),
                                                     answer.created, events, carrier);
        if (!sse) {
            auto failure =
                errors::Failure::make(errors::FailureClass::internal, std::string(route_chat::kEncodeFailureMessage));
            co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage),
                            std::move(failure));
            co_return co_await fail(lease, errors::PublicError::internal());
        }
        body = std::move(*sse);
        content_type = text_route::kEventStreamContentType;
    } else {
        body = encode::compact_json(built->body);
    }

    responses_retention::ResponsesRetention retention;
    for (const auto& event : events) retention.track(event, relay::event_retained_bytes(event));
    // The result is looked at only after the settlement, so a failed store cannot leave the
    // attempt unsettled.
    auto remembered =
        co_await responses_retention::remember_continuation(app, admission.request_id, retention, carrier);

    bool settled = false;
    // A refusal outranks the incomplete flag: an answer with both is settled as failed.
    if (refusal) {
        settled = co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage),
                                  std::move(refusal));
    } else {
        std::string_view outcome = built->incomplete ? settlement::kOutcomeIncomplete : settlement::kOutcomeCompleted;
        settled = co_await settle(guard, outcome, std::move(tool_names), std::move(usage), std::nullopt);
    }
    // Either failure drops the encoded body. When both happened, the client sees the error from
    // remembering.
    if (!remembered) co_return co_await fail(lease, std::move(remembered.error()));
    if (!settled) co_return co_await fail(lease, errors::PublicError::internal());

    admission::ServedFacts facts{answer.depth, answer.repaired, false};
    auto served = admission::served_headers(admission, answer.client_request_id, facts);
    co_return co_await text_route::publish_or_answer(lease, content_type, served, std::move(body));
}

// Nothing is settled or remembered here, and no carrier is passed to the encoders.
asio::awaitable<http::Response> settled_responses_response(const admission::Admission& admission,
                                                           std::optional<replay::OwnerLease>& lease,
                                                           waterfall::SettledAttempt settled,
                                                           std::optional<std::string> client_request_id,
                                                           std::int64_t created) {
    std::vector<events::Event>& events = settled.events;
    // The ladder has settled the attempt already: a withheld refusal is not needed here.
    const bool rewritten = route_chat::rewrite_refusal(events).has_value();
    // The rewrite must come first, since it can change the list this looks at. An empty list gives
    // false without touching its last element; a list ending in a failed event gives true only
    // when no refusal was rewritten.
    const bool failed = !rewritten && !events.empty() && events.back().is<events::Event::Failed>();

    if (failed && !admission.stream) {
        auto error = relay::collection_public_error(events.back().get_if<events::Event::Failed>()->failure.boundary());
        co_return co_await fail(lease, std::move(error));
    }

    admission::ServedFacts facts{settled.depth, settled.repaired, settled.empty_completion};
    auto served = admission::served_headers(admission, client_request_id, facts);
    const auto hosted = admission.hosted();
    auto envelope = admission.responses_envelope_at(settled.depth);
    if (admission.stream) {
        // The envelope can be moved here and again below because this branch returns on every
        // path.
        auto body = tool_search::encode_responses_sse(hosted, std::move(envelope), created, events, std::nullopt);
        if (!body) co_return co_await fail(lease, std::move(body.error()));
        if (failed) {
            // A stream reports the failure in its own events, as a 200 answer that is not kept.
            co_await replay::abandon_held(lease);
            co_return respond::sse_body_response(served, std::move(*body));
        }
        co_return co_await text_route::publish_or_answer(lease, text_route::kEventStreamContentType, served,
                                                         std::move(*body));
    }

    auto built = tool_search::completed_responses_body_for(hosted, std::move(envelope), created, events, std::nullopt);
    if (!built) co_return co_await fail(lease, std::move(built.error()));
    // The earlier test saw only the last event and skipped rewritten refusals; this one catches
    // whatever failure the builder itself reports.
    if (built->failure) co_return co_await fail(lease, built->failure->boundary().public_error());
    co_return co_await text_route::publish_or_answer(lease, text_route::kJsonContentType, served,
                                                     encode::compact_json(built->body));
}

}  // namespace qvn::route_responses
