/*
 * Turns a fully collected Messages answer into one HTTP response, either a JSON body or the whole
 * event stream as one text, depending on admission.stream. respond_from_messages_events rewrites
 * refusals, seals reasoning, builds the message, encodes the stream if asked, settles through the
 * guard and then answers. settled_messages_response handles an attempt that comes already settled,
 * so it takes no guard and seals nothing. Both rewrite refusals in the event list before they
 * build anything from it, and both use encode_messages_sse for streams.
 */
#include "routes/messages_collected.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "encoders/encode/contract.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "hosted/encoder_wiring.hpp"
#include "routes/chat_collected.hpp"
#include "routes/messages_key.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <string_view>
#include <utility>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;
using E = events::Event;

// Gives the settlements of this file one form, with the guard's last argument set to true, and
// passes on whether the guard settled.
asio::awaitable<bool> settle(settlement::AttemptGuard& guard, std::string_view outcome,
                             std::vector<std::string> tool_names, std::optional<events::Usage> usage,
                             std::optional<errors::Failure> failure) {
    co_return co_await guard.settle(std::string(outcome), std::move(tool_names), std::move(usage),
                                    std::move(failure), true);
}

// Reasoning tokens count as output too, so 0 output with 40 reasoning tokens gives true. An absent
// count says the same as 0.
bool reports_output(const events::Usage& usage) {
    return (usage.output_tokens && *usage.output_tokens > 0) || (usage.reasoning_tokens && *usage.reasoning_tokens > 0);
}

}  // namespace

// Feeds a fresh encoder the whole event list and returns the accumulated text. The first refused
// start or event discards what was encoded so far, so the caller gets the complete text or an
// error, not a part.
std::expected<std::string, errors::PublicError> encode_messages_sse(const admission::Admission& admission,
                                                                    const std::vector<events::Event>& events,
                                                                    const std::optional<std::string>& carrier,
                                                                    bool pass_route_reasoning, bool display_reasoning) {
    auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored(admission.request_id, admission.alias,
                                                                         admission.ignored_parameters);
    // All settings, the carrier included, are in place before start is called and the first event
    // is fed.
    tool_search::configure_messages_encoder_for(encoder, admission.hosted());
    encoder.pass_route_reasoning = pass_route_reasoning;
    encoder.display_reasoning = display_reasoning;
    encoder.input_token_estimate = admission.input_token_estimate;
    encoder.sealed_reasoning = carrier;
    encode::FrameBuffer frames;
    if (auto started = encoder.start(frames); !started) return std::unexpected(std::move(started.error()));
    for (const auto& event : events) {
        // frames is not cleared between events, so its text grows into the full answer.
        if (auto fed = encoder.feed(event, frames); !fed) return std::unexpected(std::move(fed.error()));
    }
    return std::string(frames.text());
}

// Finds a completed answer whose body has no content. The last terminal must be a plain Completed,
// so an answer ended at a stop sequence does not count, and a body without a content array is not
// judged empty either.
bool aggregated_empty_completion(const std::vector<events::Event>& events,
                                 const encode::AggregatedCompletion& aggregated,
                                 const std::optional<events::Usage>& usage) {
    const events::Event* terminal = encode::last_terminal(events);
    if (!terminal || !terminal->is<E::Completed>()) return false;
    const auto* body = aggregated.body.if_object();
    const auto* content = body ? body->if_contains("content") : nullptr;
    if (!content || !content->is_array() || !content->get_array().empty()) return false;
    // The message's own usage wins over the collected one. Missing usage counts as empty, and so
    // does usage that reports, say, 30 output tokens; usage of 0 output and 0 reasoning tokens
    // agrees with the empty content and gives false.
    const std::optional<events::Usage>& consulted = aggregated.usage ? aggregated.usage : usage;
    return !consulted || reports_output(*consulted);
}

asio::awaitable<http::Response> respond_from_messages_events(const admission::Admission& admission,
                                                             settlement::AttemptGuard& guard,
                                                             CollectedMessages answer) {
    std::vector<events::Event>& events = answer.events;
    // Runs first because it may change the events, which the sealing, the message and the stream
    // text all read.
    std::optional<errors::Failure> refusal = route_chat::rewrite_refusal(events);

    std::optional<std::string> carrier;
    // A refusal is not sealed and goes on with a null carrier.
    if (!refusal) {
        auto sealed =
            co_await route_chat::seal_reasoning_events(guard.bridge(), admission.request_id, events, answer.depth);
        if (!sealed) {
            errors::Failure failure = std::move(sealed.error());
            // Taken before the failure is moved into the settlement.
            auto error = failure.public_error();
            // The settlement's result is not used on this path: the client gets the error either
            // way.
            co_await settle(guard, settlement::kOutcomeFailed, answer.tool_names, answer.usage, std::move(failure));
            co_return messages_error_response(error);
        }
        carrier = std::move(*sealed);
    }

    auto flags = text_route::reasoning_flags(admission, answer.depth);
    auto message = tool_search::completed_messages_body_for(admission.hosted(), events, carrier,
                                                            flags.pass_route_reasoning, flags.display_reasoning);
    if (!message) {
        // The settlement records a malformed response, while the client gets the aggregation's own
        // error.
        auto missing =
            errors::Failure::make(errors::FailureClass::malformed_response, std::string(dialects::kNoTerminalMessage));
        co_await settle(guard, settlement::kOutcomeFailed, answer.tool_names, answer.usage, missing.boundary());
        co_return messages_error_response(message.error());
    }

    // Usage and tool names are copied out of the message, because aggregated_empty_completion
    // still reads message->usage below.
    std::optional<events::Usage> usage = message->usage ? message->usage : answer.usage;
    std::vector<std::string> tool_names = message->tool_names;
    if (message->failure) {
        errors::Failure bounded = message->failure->boundary();
        auto error = bounded.public_error();
        co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage), std::move(bounded));
        co_return messages_error_response(error);
    }
    // A refusal is settled with its own failure, so it is not also marked as empty.
    const bool empty = !refusal && aggregated_empty_completion(events, *message, answer.usage);

    // The whole event stream is encoded before the settlement: an answer that cannot be sent is
    // settled as failed, never billed as a success.
    std::optional<std::string> sse;
    if (admission.stream) {
        auto encoded = encode_messages_sse(admission, events, carrier, flags.pass_route_reasoning,
                                           flags.display_reasoning);
        if (!encoded) {
            auto failure =
                errors::Failure::make(errors::FailureClass::internal, std::string(route_chat::kEncodeFailureMessage));
            // This branch returns, so the values moved here are not needed by the settlement
            // below.
            co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage),
                            std::move(failure));
            co_return messages_error_response(encoded.error());
        }
        sse = std::move(*encoded);
    }

    bool settled = false;
    // A refusal or an empty answer is settled as failed, yet its body still goes out as an
    // ordinary answer; the empty case is also flagged in the served facts.
    if (refusal) {
        settled = co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage),
                                  std::move(refusal));
    } else if (empty) {
        settled = co_await settle(guard, settlement::kOutcomeFailed, std::move(tool_names), std::move(usage),
                                  errors::Failure::empty_completion());
    } else {
        std::string_view outcome = message->incomplete ? settlement::kOutcomeIncomplete : settlement::kOutcomeCompleted;
        settled = co_await settle(guard, outcome, std::move(tool_names), std::move(usage), std::nullopt);
    }
    // No success leaves before the settlement holds: if it fails, the finished body is dropped for
    // an internal error.
    if (!settled) co_return messages_error_response(errors::PublicError::internal());

    admission::ServedFacts facts{answer.depth, answer.repaired, empty};
    auto served = admission::served_headers(admission, std::nullopt, facts);
    if (sse) co_return respond::sse_body_response(served, std::move(*sse));
    co_return respond::json_response(200, message->body, served);
}

// Builds the response from the events alone, with a null carrier in each encoding. The last event,
// the refusal rewrite and admission.stream choose the path.
http::Response settled_messages_response(const admission::Admission& admission, waterfall::SettledAttempt settled) {
    std::vector<events::Event>& events = settled.events;
    // Remembered because a rewritten refusal is answered as a message and skips the failure branch
    // below.
    const bool rewritten = route_chat::rewrite_refusal(events).has_value();
    admission::ServedFacts facts{settled.depth, settled.repaired, settled.empty_completion};
    auto served = admission::served_headers(admission, std::nullopt, facts);

    // The failure must be the last event to count here; the emptiness test comes first because
    // back() needs an element.
    if (!rewritten && !events.empty() && events.back().is<E::Failed>()) {
        if (!admission.stream) {
            const auto& failure = events.back().get_if<E::Failed>()->failure;
            return messages_error_response(relay::collection_public_error(failure.boundary()));
        }
        // A stream reports the failure in its own events, as a 200 answer.
        auto body = encode_messages_sse(admission, events, std::nullopt, false, false);
        if (!body) return messages_error_response(body.error());
        return respond::sse_body_response(served, std::move(*body));
    }

    auto flags = text_route::reasoning_flags(admission, settled.depth);
    if (admission.stream) {
        auto body = encode_messages_sse(admission, events, std::nullopt, flags.pass_route_reasoning,
                                        flags.display_reasoning);
        // Nothing has been sent yet, so an event the encoder rejects can still turn the whole
        // answer into an error response.
        if (!body) return messages_error_response(body.error());
        return respond::sse_body_response(served, std::move(*body));
    }
    auto message = tool_search::completed_messages_body_for(admission.hosted(), events, std::nullopt,
                                                            flags.pass_route_reasoning, flags.display_reasoning);
    if (!message) return messages_error_response(message.error());
    // A message can be built and still carry a failure, so both are checked before the 200.
    if (message->failure) return messages_error_response(message->failure->boundary().public_error());
    return respond::json_response(200, message->body, served);
}

}  // namespace qvn::route_messages
