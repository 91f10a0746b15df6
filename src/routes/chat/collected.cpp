/*
 * Builds the chat answer from a complete list of events, either as one JSON completion or as the
 * full text of an event stream. One path takes an attempt that is still open: it seals the
 * reasoning, encodes the body, settles through the guard and then publishes. The other takes an
 * attempt already settled and only encodes and answers. Both rewrite a refusal in the events first
 * and must end the replay lease, by publishing or by giving it up.
 */
#include "routes/chat/collected.hpp"

#include "encoders/encode/chat.hpp"
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode/contract.hpp"
#include "routes/answer.hpp"
#include "routes/attempt.hpp"
#include "routes/chat/encoder.hpp"
#include "routes/collected_end.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <utility>

namespace qvn::route_chat {
namespace {

namespace asio = boost::asio;

// Gives the key up (awaited) and answers the error.
asio::awaitable<http::Response> fail(std::optional<replay::OwnerLease>& lease, errors::PublicError error) {
    return text_route::refuse(lease, respond::error_response, std::move(error));
}

}  // namespace

// Runs the streaming encoder over the stored events and returns all frames as one string. A
// failure at any event discards the frames so far, so a caller never gets a partial stream.
std::expected<std::string, errors::PublicError> encode_chat_sse(const admission::Admission& admission,
                                                                std::int64_t created,
                                                                const std::vector<events::Event>& events,
                                                                bool pass_route_reasoning, bool display_reasoning,
                                                                const std::optional<std::string>& carrier) {
    auto encoder = chat_encoder(admission, created, {pass_route_reasoning, display_reasoning});
    encoder.sealed_reasoning = carrier;
    encode::FrameBuffer frames;
    // The encoder's own refusal is not shown: the client gets the generic error.
    if (!encoder.start(frames)) return std::unexpected(errors::PublicError::internal());
    for (const auto& event : events) {
        if (!encoder.feed(event, frames)) return std::unexpected(errors::PublicError::internal());
    }
    return std::string(frames.text());
}

asio::awaitable<http::Response> respond_from_chat_events(const admission::Admission& admission,
                                                         settlement::AttemptGuard& guard,
                                                         std::optional<replay::OwnerLease>& lease,
                                                         CollectedAnswer answer) {
    std::vector<events::Event>& events = answer.events;
    text_route::CollectedEnd end(guard, lease, respond::error_response, answer.tool_names, answer.usage);
    // Must come before sealing and encoding, since it changes the events in place and both read
    // them. The failure it returns does not stop the answer; it is kept for the settlement below.
    std::optional<errors::Failure> refusal = text_route::rewrite_refusal(events);

    std::optional<std::string> carrier;
    // A refused answer has no reasoning sealed, and its carrier stays empty. A failed seal ends
    // the attempt before anything is encoded.
    if (!refusal) {
        auto sealed = co_await seal_reasoning_events(guard.bridge(), admission.request_id, events, answer.depth);
        if (!sealed) co_return co_await end.fail(std::move(sealed.error()));
        carrier = std::move(*sealed);
    }

    auto flags = text_route::reasoning_flags(admission, answer.depth);
    // Built for streams too, although their body comes from the SSE encoder: its failure and
    // incomplete fields decide how the attempt ends.
    auto completion = chat_completion(admission, answer.created, events, carrier, flags);
    if (!completion) co_return co_await end.unbuilt(std::move(completion.error()));
    end.take(*completion);
    // A failure among the events ends as an error answer even for a stream, because nothing has
    // been sent to the client yet.
    if (completion->failure) co_return co_await end.fail(completion->failure->boundary());

    // The whole answer is encoded before the settlement: an answer that cannot be sent is
    // settled as failed, never billed as a success.
    std::string body;
    std::string_view content_type = text_route::kJsonContentType;
    if (admission.stream) {
        auto sse = encode_chat_sse(admission, answer.created, events, flags.pass_route_reasoning,
                                   flags.display_reasoning, carrier);
        if (!sse) co_return co_await end.fail(text_route::encode_failure(), std::move(sse.error()));
        body = std::move(*sse);
        content_type = text_route::kEventStreamContentType;
    } else {
        body = std::move(completion->text);
    }

    // The client still receives the encoded body when a refusal is passed here; only the
    // settlement learns of it. If settling does not succeed, the body is dropped and an internal
    // error is sent.
    const bool settled = co_await end.settle(std::move(refusal), completion->incomplete);
    if (!settled) co_return co_await end.refuse(errors::PublicError::internal());
    co_return co_await end.publish(admission, answer, content_type, std::move(body));
}

// Takes no guard, as the attempt's settlement is already done; what remains is the answer and the
// lease. No sealed carrier or reasoning flags are passed to the encoders.
asio::awaitable<http::Response> settled_chat_response(const admission::Admission& admission,
                                                      std::optional<replay::OwnerLease>& lease,
                                                      waterfall::SettledAttempt settled,
                                                      std::optional<std::string> client_request_id,
                                                      std::int64_t created) {
    std::vector<events::Event>& events = settled.events;
    bool rewritten = text_route::rewrite_refusal(events).has_value();
    admission::ServedFacts facts{settled.depth, settled.repaired, settled.empty_completion};

    // A rewritten refusal skips this branch and is answered like an ordinary result. The empty
    // test must come before back(), which is undefined on an empty vector.
    if (!rewritten && !events.empty() && events.back().is<events::Event::Failed>()) {
        if (!admission.stream) {
            const auto& failure = events.back().get_if<events::Event::Failed>()->failure;
            co_return co_await fail(lease, relay::collection_public_error(failure.boundary()));
        }
        // A stream reports the failure in its own frames, as a 200 answer.
        auto body = encode_chat_sse(admission, created, events);
        if (!body) co_return co_await fail(lease, std::move(body.error()));
        auto served = admission::served_headers(admission, client_request_id, facts);
        // The lease is given up, not published, so this failed stream is not stored as the answer
        // to replay.
        co_await replay::abandon_held(lease);
        co_return respond::sse_body_response(std::move(served), std::move(*body));
    }

    auto served = admission::served_headers(admission, client_request_id, facts);
    if (admission.stream) {
        auto body = encode_chat_sse(admission, created, events);
        if (!body) co_return co_await fail(lease, std::move(body.error()));
        co_return co_await text_route::publish_or_answer(lease, text_route::kEventStreamContentType, std::move(served),
                                                         std::move(*body));
    }

    // A JSON answer needs a terminal event to say how the output ended; without one the request
    // fails before a completion is built.
    if (!encode::last_terminal(events)) co_return co_await fail(lease, encode::missing_terminal_error());
    auto completion = chat_completion(admission, created, events, std::nullopt, {});
    if (!completion) co_return co_await fail(lease, std::move(completion.error()));
    // The completion can carry a failure of its own even though the branch above took events
    // ending in Failed, so it is checked before publishing.
    if (completion->failure) co_return co_await fail(lease, completion->failure->boundary().public_error());
    co_return co_await text_route::publish_or_answer(lease, text_route::kJsonContentType, std::move(served),
                                                     std::move(completion->text));
}

}  // namespace qvn::route_chat
