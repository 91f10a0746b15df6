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

#include <memory>
#include <utility>
#include <variant>

namespace qvn::route_chat {
namespace {

namespace asio = boost::asio;

// Gives the key up (awaited) and answers the error.
asio::awaitable<http::Response> fail(std::optional<replay::OwnerLease>& lease, errors::PublicError error) {
    return text_route::refuse(lease, respond::error_response, std::move(error));
}

}  // namespace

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

namespace {

// A collected answer's body, built whole before the settlement.
struct ChatBody {
    std::string text;
    std::string_view content_type;
    bool incomplete = false;
};

// Builds the body, or returns the request's failing end. Synchronous, so that what building
// holds stays off the coroutine frame that awaits the settlement.
std::variant<ChatBody, asio::awaitable<http::Response>> chat_body(const admission::Admission& admission,
                                                                   CollectedAnswer& answer,
                                                                   const std::optional<std::string>& carrier,
                                                                   text_route::CollectedEnd& end) {
    const auto& events = answer.events;
    auto flags = text_route::reasoning_flags(admission, answer.depth);
    auto completion = chat_completion(admission, answer.created, events, carrier, flags);
    if (!completion) return end.unbuilt(std::move(completion.error()));
    end.take(*completion);
    if (completion->failure) return end.fail(completion->failure->boundary());

    // An answer that cannot be sent is settled as failed, never billed as a success.
    if (!admission.stream) {
        return ChatBody{std::move(completion->text), text_route::kJsonContentType, completion->incomplete};
    }
    auto sse = encode_chat_sse(admission, answer.created, events, flags.pass_route_reasoning, flags.display_reasoning,
                               carrier);
    if (!sse) return end.fail(text_route::encode_failure(), std::move(sse.error()));
    return ChatBody{std::move(*sse), text_route::kEventStreamContentType, completion->incomplete};
}

// The refusal the events were rewritten for: rare, so held behind a pointer, out of the frame.
std::unique_ptr<errors::Failure> rewritten_refusal(std::vector<events::Event>& events) {
    auto refusal = text_route::rewrite_refusal(events);
    if (!refusal) return nullptr;
    return std::make_unique<errors::Failure>(std::move(*refusal));
}

}  // namespace

asio::awaitable<http::Response> respond_from_chat_events(const admission::Admission& admission,
                                                         settlement::AttemptGuard& guard,
                                                         std::optional<replay::OwnerLease>& lease,
                                                         CollectedAnswer&& answer) {
    text_route::CollectedEnd end(guard, lease, respond::error_response, answer.tool_names, answer.usage);
    std::unique_ptr<errors::Failure> refusal = rewritten_refusal(answer.events);

    // Every way out ends in one awaited answer, each call made in a statement of its own: a
    // coroutine keeps its locals and the temporaries of each awaiting expression in its frame,
    // and only a frame of up to about 1 KB is recycled.
    asio::awaitable<http::Response> answering;
    std::optional<std::string> carrier;
    if (!refusal) {
        if (auto sealing = carrier_sealing(guard.bridge(), admission.request_id, answer.events, answer.depth)) {
            auto sealed = co_await std::move(*sealing);
            if (sealed) carrier = std::move(*sealed);
            else answering = end.fail(std::move(sealed.error()));
        }
    }
    if (!answering.valid()) {
        auto built = chat_body(admission, answer, carrier, end);
        if (auto* failing = std::get_if<asio::awaitable<http::Response>>(&built)) {
            answering = std::move(*failing);
        } else {
            auto& body = std::get<ChatBody>(built);
            auto settling = end.settle(refusal ? std::optional<errors::Failure>(std::move(*refusal)) : std::nullopt,
                                       body.incomplete);
            if (co_await std::move(settling)) {
                answering = end.publish(admission, answer, body.content_type, std::move(body.text));
            } else {
                answering = end.refuse(errors::PublicError::internal());
            }
        }
    }
    co_return co_await std::move(answering);
}

asio::awaitable<http::Response> settled_chat_response(const admission::Admission& admission,
                                                      std::optional<replay::OwnerLease>& lease,
                                                      waterfall::SettledAttempt settled,
                                                      std::optional<std::string> client_request_id,
                                                      std::int64_t created) {
    std::vector<events::Event>& events = settled.events;
    bool rewritten = text_route::rewrite_refusal(events).has_value();
    admission::ServedFacts facts{settled.depth, settled.repaired, settled.empty_completion};

    if (!rewritten && !events.empty() && events.back().is<events::Event::Failed>()) {
        if (!admission.stream) {
            const auto& failure = events.back().get_if<events::Event::Failed>()->failure;
            co_return co_await fail(lease, relay::collection_public_error(failure.boundary()));
        }
        // A stream reports the failure in its own frames, as a 200 answer.
        auto body = encode_chat_sse(admission, created, events);
        if (!body) co_return co_await fail(lease, std::move(body.error()));
        auto served = admission::served_headers(admission, client_request_id, facts);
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

    if (!encode::last_terminal(events)) co_return co_await fail(lease, encode::missing_terminal_error());
    auto completion = chat_completion(admission, created, events, std::nullopt, {});
    if (!completion) co_return co_await fail(lease, std::move(completion.error()));
    if (completion->failure) co_return co_await fail(lease, completion->failure->boundary().public_error());
    co_return co_await text_route::publish_or_answer(lease, text_route::kJsonContentType, served,
                                                     std::move(completion->text));
}

}  // namespace qvn::route_chat
