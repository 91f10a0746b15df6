/*
 * Turns a collected list of provider events into one finished HTTP answer, for an attempt that is
 * still open or for one already settled. The open path rewrites a refusal, seals reasoning, builds
 * the body, encodes the stream text if asked, then settles and only then responds. The settled
 * path builds from the events alone and touches no guard. Both get JSON from messages_completion
 * and stream text from encode_messages_sse, so an answer is complete in memory before it is
 * returned.
 */
#include "routes/messages/collected.hpp"

#include "encoders/encode/contract.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "routes/answer.hpp"
#include "routes/attempt.hpp"
#include "routes/collected_end.hpp"
#include "routes/messages/encoder.hpp"
#include "routes/messages/key.hpp"
#include "routes/reasoning_seal.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <string_view>
#include <utility>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;
using E = events::Event;

// An absent count is treated like zero, and either count is enough: 0 output tokens with 12
// reasoning tokens gives true.
bool reports_output(const events::Usage& usage) {
    return (usage.output_tokens && *usage.output_tokens > 0) || (usage.reasoning_tokens && *usage.reasoning_tokens > 0);
}

}  // namespace

std::expected<std::string, errors::PublicError> encode_messages_sse(const admission::Admission& admission,
                                                                    const std::vector<events::Event>& events,
                                                                    const std::optional<std::string>& carrier,
                                                                    bool pass_route_reasoning, bool display_reasoning) {
    auto encoder = messages_encoder(admission, {pass_route_reasoning, display_reasoning});
    encoder.sealed_reasoning = carrier;
    encode::FrameBuffer frames;
    // A refusal here or in any later feed drops the frames gathered so far, so the caller gets a
    // whole body or an error, never a partial stream.
    if (auto started = encoder.start(frames); !started) return std::unexpected(std::move(started.error()));
    for (const auto& event : events) {
        if (auto fed = encoder.feed(event, frames); !fed) return std::unexpected(std::move(fed.error()));
    }
    return std::string(frames.text());
}

bool aggregated_empty_completion(const std::vector<events::Event>& events,
                                 const encode::AggregatedCompletion& aggregated,
                                 const std::optional<events::Usage>& usage) {
    const events::Event* terminal = encode::last_terminal(events);
    // A list with no terminal event, or whose last one is of another kind, is not an empty
    // completion.
    if (!terminal || !terminal->is<E::Completed>()) return false;
    const auto* body = aggregated.body.if_object();
    const auto* content = body ? body->if_contains("content") : nullptr;
    // A body that is not an object, or whose content is missing or not an array, also counts as
    // not empty.
    if (!content || !content->is_array() || !content->get_array().empty()) return false;
    // One usage is consulted whole, the two are not merged: if the body's usage reports zeros and
    // the given one 12 output tokens, the result is false.
    const std::optional<events::Usage>& consulted = aggregated.usage ? aggregated.usage : usage;
    return !consulted || reports_output(*consulted);
}

asio::awaitable<http::Response> respond_from_messages_events(const admission::Admission& admission,
                                                             settlement::AttemptGuard& guard,
                                                             CollectedMessages answer) {
    // The answer is a by-value parameter kept in the coroutine frame, so this reference stays
    // valid across each wait below.
    std::vector<events::Event>& events = answer.events;
    // A Messages request holds no replay key.
    std::optional<replay::OwnerLease> unkeyed;
    text_route::CollectedEnd end(guard, unkeyed, messages_error_response, answer.tool_names, answer.usage);
    // Comes before sealing and both builds because they read the same list, which this call may
    // change.
    std::optional<errors::Failure> refusal = text_route::rewrite_refusal(events);

    std::optional<std::string> carrier;
    // With a refusal nothing is sealed and the carrier stays empty for both builds.
    if (!refusal) {
        auto sealed =
            co_await route_chat::seal_reasoning_events(guard.bridge(), admission.request_id, events, answer.depth);
        if (!sealed) co_return co_await end.fail(std::move(sealed.error()));
        carrier = std::move(*sealed);
    }

    auto flags = text_route::reasoning_flags(admission, answer.depth);
    // Built for stream requests too: its failure, its incomplete flag and the emptiness test
    // decide the settlement whichever form the client receives.
    auto message = messages_completion(admission, events, carrier, flags);
    if (!message) co_return co_await end.unbuilt(std::move(message.error()));
    end.take(*message);
    if (message->failure) co_return co_await end.fail(message->failure->boundary());
    // A refusal excludes emptiness, so the assignment further down cannot replace the refusal's
    // failure with the empty-completion one.
    const bool empty = !refusal && aggregated_empty_completion(events, *message, answer.usage);

    // The whole event stream is encoded before the settlement: an answer that cannot be sent is
    // settled as failed, never billed as a success.
    std::optional<std::string> sse;
    if (admission.stream) {
        auto encoded = encode_messages_sse(admission, events, carrier, flags.pass_route_reasoning,
                                           flags.display_reasoning);
        if (!encoded) co_return co_await end.fail(text_route::encode_failure(), std::move(encoded.error()));
        sse = std::move(*encoded);
    }

    std::optional<errors::Failure> failure = std::move(refusal);
    if (empty) failure = errors::Failure::empty_completion();
    const bool settled = co_await end.settle(std::move(failure), message->incomplete);
    // When settling does not succeed, the finished body is discarded and the client gets an
    // internal error.
    if (!settled) co_return co_await end.refuse(errors::PublicError::internal());

    // An empty completion still goes out as a normal answer; these facts carry the flag into the
    // headers.
    admission::ServedFacts facts{answer.depth, answer.repaired, empty};
    auto served = admission::served_headers(admission, std::nullopt, facts);
    if (sse) co_return respond::sse_body_response(std::move(served), std::move(*sse));
    co_return respond::json_response(200, message->body, served);
}

http::Response settled_messages_response(const admission::Admission& admission, waterfall::SettledAttempt settled) {
    std::vector<events::Event>& events = settled.events;
    // Must run before the last event is inspected; a rewritten refusal then skips the failure
    // branch and is served as an ordinary message.
    const bool rewritten = text_route::rewrite_refusal(events).has_value();
    admission::ServedFacts facts{settled.depth, settled.repaired, settled.empty_completion};
    auto served = admission::served_headers(admission, std::nullopt, facts);

    if (!rewritten && !events.empty() && events.back().is<E::Failed>()) {
        if (!admission.stream) {
            const auto& failure = events.back().get_if<E::Failed>()->failure;
            return messages_error_response(relay::collection_public_error(failure.boundary()));
        }
        // A stream reports the failure in its own events, as a 200 answer.
        auto body = encode_messages_sse(admission, events, std::nullopt, false, false);
        if (!body) return messages_error_response(body.error());
        return respond::sse_body_response(std::move(served), std::move(*body));
    }

    // Nothing is sealed on this path, so both forms below are built without a carrier.
    auto flags = text_route::reasoning_flags(admission, settled.depth);
    if (admission.stream) {
        auto body = encode_messages_sse(admission, events, std::nullopt, flags.pass_route_reasoning,
                                        flags.display_reasoning);
        if (!body) return messages_error_response(body.error());
        return respond::sse_body_response(std::move(served), std::move(*body));
    }
    auto message = messages_completion(admission, events, std::nullopt, flags);
    if (!message) return messages_error_response(message.error());
    // Catches a failure reported by the body build when the events did not take the failure branch
    // above.
    if (message->failure) return messages_error_response(message->failure->boundary().public_error());
    return respond::json_response(200, message->body, served);
}

}  // namespace qvn::route_messages
