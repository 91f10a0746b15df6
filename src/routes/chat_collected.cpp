/*
 * Turns a finished list of events into one response, as JSON or as a complete event-stream body. A
 * committed attempt goes through refusal rewriting, carrier sealing, encoding and settlement, in
 * that order, and its body leaves only after a successful settlement. An attempt the ladder has
 * settled takes a shorter path that only encodes. Both paths share the idempotency lease: a good
 * answer is published through it, while an error gives it up. The events are changed in place, so
 * the rewriting has to precede the encoding.
 */
#include "routes/chat_collected.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode/contract.hpp"
#include "hosted/encoder_wiring.hpp"
#include "json/writer.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <utility>

namespace qvn::route_chat {
namespace {

namespace asio = boost::asio;

// Both kinds of refusal delta count as text the client can be shown.
bool refusal_text(const events::Event& event) {
    return event.is<events::Event::RefusalDelta>() || event.is<events::Event::ProviderRefusalDelta>();
}

// Gives the key up (awaited) and answers the error.
asio::awaitable<http::Response> fail(std::optional<replay::OwnerLease>& lease, errors::PublicError error) {
    // The wait comes before the response is made, so a client that retries on seeing the error
    // does not find the key still held by this request.
    co_await replay::abandon_held(lease);
    co_return respond::error_response(error);
}

asio::awaitable<bool> settle(settlement::AttemptGuard& guard, std::string_view outcome,
                             std::vector<std::string> tool_names, std::optional<events::Usage> usage,
                             std::optional<errors::Failure> failure) {
    // The result tells whether the settlement went through. Callers that are about to answer an
    // error ignore it, but the one about to send a body has to check it.
    co_return co_await guard.settle(std::string(outcome), std::move(tool_names), std::move(usage),
                                    std::move(failure), true);
}

// The response-limit failure has an answer of its own; every other failure its public error.
errors::PublicError failed_terminal_error(const errors::Failure& failure) {
    return relay::collection_public_error(failure.boundary());
}

}  // namespace

// Makes a refusal that came with text look like a completed answer, so that the encoders deliver
// the text instead of an error. For example, a RefusalDelta followed by Failed with class refusal
// becomes RefusalDelta followed by Completed, and the failure is returned for the settlement. An
// empty list, another last event, another failure class or a refusal without text leaves the
// events untouched and returns nothing.
std::optional<errors::Failure> rewrite_refusal(std::vector<events::Event>& events) {
    if (events.empty()) return std::nullopt;
    const auto* failed = events.back().get_if<events::Event::Failed>();
    if (!failed || failed->failure.failure_class != errors::FailureClass::refusal) return std::nullopt;
    if (std::none_of(events.begin(), events.end(), refusal_text)) return std::nullopt;
    // The failure is copied first, because the assignment below destroys the event that failed
    // points into.
    errors::Failure refusal = failed->failure;
    events.back() = events::Event::Completed{};
    return refusal;
}

std::expected<std::string, errors::PublicError> encode_chat_sse(const admission::Admission& admission,
                                                                std::int64_t created,
                                                                const std::vector<events::Event>& events,
                                                                bool pass_route_reasoning, bool display_reasoning,
                                                                const std::optional<std::string>& carrier) {
    auto encoder = encode::ChatSseEncoder::new_with_ignored(admission.request_id, admission.alias, created,
                                                            admission.include_usage, admission.ignored_parameters);
    tool_search::configure_chat_encoder(encoder, admission.hosted());
    encoder.pass_route_reasoning = pass_route_reasoning;
    encoder.display_reasoning = display_reasoning;
    // The carrier is set before start and the first feed, so it is in place whichever event makes
    // the encoder write it.
    encoder.sealed_reasoning = carrier;
    encode::FrameBuffer frames;
    // The encoder's own refusal is not shown: the client gets the generic error.
    if (!encoder.start(frames)) return std::unexpected(errors::PublicError::internal());
    // The frames gather in one buffer that is returned only at the end, so a refusal halfway
    // through drops them all and no partial body gets out.
    for (const auto& event : events) {
        if (!encoder.feed(event, frames)) return std::unexpected(errors::PublicError::internal());
    }
    return std::string(frames.text());
}

// Each path makes exactly one settlement call, so a new early return needs its own settle before
// it gives up the lease.
asio::awaitable<http::Response> respond_from_chat_events(const admission::Admission& admission,
                                                         settlement::AttemptGuard& guard,
                                                         std::optional<replay::OwnerLease>& lease,
                                                         CollectedAnswer answer) {
    std::vector<events::Event>& events = answer.events;
    // From here on the encoders see a completed answer, and only this variable still knows that
    // the attempt failed. The settlement at the end depends on it.
    std::optional<errors::Failure> refusal = rewrite_refusal(events);

    std::optional<std::string> carrier;
    // A rewritten refusal is not sealed, so its carrier stays empty.
    if (!refusal) {
        auto sealed = co_await seal_reasoning_events(guard.bridge(), admission.request_id, events, answer.depth);
        if (!sealed) {
            errors::Failure failure = std::move(sealed.error());
            // The public error is taken out before the failure is moved into the settlement.
            auto error = failure.public_error();
            co_await settle(guard, settlement::kOutcomeFailed, answer.tool_names, answer.usage, std::move(failure));
            co_return co_await fail(lease, std::move(error));
        }
        carrier = std::move(*sealed);
    }

    auto flags = text_route::reasoning_flags(admission, answer.depth);
    auto completion =
        encode::completed_chat_body_with_carrier(admission.request_id, admission.alias, answer.created, events,
                                                 admission.ignored_parameters, carrier, flags.pass_route_reasoning,
                                                 flags.display_reasoning);
    if (!completion) {
        // The two sides get different errors: the settlement records a malformed response, while
        // the client receives the builder's own error.
        auto missing =
            errors::Failure::make(errors::FailureClass::malformed_response, std::string(dialects::kNoTerminalMessage));
        co_await settle(guard, settlement::kOutcomeFailed, answer.tool_names, answer.usage, missing.boundary());
        co_return co_await fail(lease, std::move(completion.error()));
    }
    tool_search::annotate_chat_completion_for(completion->text, admission.hosted());

    // Usage found while building the completion wins over the usage the attempt collected, which
    // serves only as the fallback.
    std::optional<events::Usage> usage = completion->usage ? completion->usage : answer.usage;
    std::vector<std::string> tool_names = completion->tool_names;
    // A body can be built and still report a failure. The text is then dropped and the client gets
    // the public error.
    if (completion->failure) {
        errors::Failure bounded = completion->failure->boundary();
        auto error = bounded.public_error();
        co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage), std::move(bounded));
        co_return co_await fail(lease, std::move(error));
    }

    // The whole answer is encoded before the settlement: an answer that cannot be sent is
    // settled as failed, never billed as a success.
    std::string body;
    std::string_view content_type = text_route::kJsonContentType;
    // The completion is built for a stream too, since its usage, tool names, failure and
    // incomplete mark decide the settlement. Only its text goes unused, and the same events are
    // encoded again as frames.
    if (admission.stream) {
        auto sse = encode_chat_sse(admission, answer.created, events, flags.pass_route_reasoning,
                                   flags.display_reasoning, carrier);
        if (!sse) {
            auto failure = errors::Failure::make(errors::FailureClass::internal, std::string(kEncodeFailureMessage));
            co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage),
                            std::move(failure));
            co_return co_await fail(lease, std::move(sse.error()));
        }
        body = std::move(*sse);
        content_type = text_route::kEventStreamContentType;
    } else {
        body = std::move(completion->text);
    }

    bool settled = false;
    // The client reads the refusal text as an ordinary answer, yet the attempt settles as failed
    // with the original failure.
    if (refusal) {
        settled = co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage),
                                  std::move(refusal));
    } else {
        std::string_view outcome =
            completion->incomplete ? settlement::kOutcomeIncomplete : settlement::kOutcomeCompleted;
        settled = co_await settle(guard, outcome, std::move(tool_names), std::move(usage), std::nullopt);
    }
    // An answer that could not be settled is withheld, although its body is ready.
    if (!settled) co_return co_await fail(lease, errors::PublicError::internal());

    admission::ServedFacts facts{answer.depth, answer.repaired, false};
    auto served = admission::served_headers(admission, answer.client_request_id, facts);
    co_return co_await text_route::publish_or_answer(lease, content_type, served, std::move(body));
}

asio::awaitable<http::Response> settled_chat_response(const admission::Admission& admission,
                                                      std::optional<replay::OwnerLease>& lease,
                                                      waterfall::SettledAttempt settled,
                                                      std::optional<std::string> client_request_id,
                                                      std::int64_t created) {
    std::vector<events::Event>& events = settled.events;
    // Only the fact of the rewriting matters here. The failure itself is dropped, because this
    // attempt's settlement is already done.
    bool rewritten = rewrite_refusal(events).has_value();
    admission::ServedFacts facts{settled.depth, settled.repaired, settled.empty_completion};

    if (!rewritten && !events.empty() && events.back().is<events::Event::Failed>()) {
        // A JSON answer has no frames to carry the failure, so it becomes an error response.
        if (!admission.stream) {
            auto error = failed_terminal_error(events.back().get_if<events::Event::Failed>()->failure);
            co_return co_await fail(lease, std::move(error));
        }
        // A stream reports the failure in its own frames, as a 200 answer.
        auto body = encode_chat_sse(admission, created, events);
        if (!body) co_return co_await fail(lease, std::move(body.error()));
        auto served = admission::served_headers(admission, client_request_id, facts);
        // This body is sent without being published, so a later request with the same key is not
        // answered with the stored failure.
        co_await replay::abandon_held(lease);
        co_return respond::sse_body_response(served, std::move(*body));
    }

    auto served = admission::served_headers(admission, client_request_id, facts);
    if (admission.stream) {
        auto body = encode_chat_sse(admission, created, events);
        if (!body) co_return co_await fail(lease, std::move(body.error()));
        co_return co_await text_route::publish_or_answer(lease, text_route::kEventStreamContentType, served,
                                                         std::move(*body));
    }

    // An empty list passes the failure check above and, for a JSON answer, is caught here, with an
    // error that names the missing terminal.
    if (!encode::last_terminal(events)) co_return co_await fail(lease, encode::missing_terminal_error());
    // There is no carrier and both reasoning flags are off, which matches the stream branch, where
    // encode_chat_sse runs with its defaults.
    auto completion = encode::completed_chat_body_with_carrier(admission.request_id, admission.alias, created, events,
                                                               admission.ignored_parameters, std::nullopt, false,
                                                               false);
    if (!completion) co_return co_await fail(lease, std::move(completion.error()));
    tool_search::annotate_chat_completion_for(completion->text, admission.hosted());
    if (completion->failure) co_return co_await fail(lease, completion->failure->boundary().public_error());
    co_return co_await text_route::publish_or_answer(lease, text_route::kJsonContentType, served,
                                                     std::move(completion->text));
}

}  // namespace qvn::route_chat
