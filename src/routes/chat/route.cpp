/*
 * Binds the shared text-route steps to Chat: serve runs a request through ChatRoute, whose hooks
 * turn the ladder's outcomes into responses. Settled attempts and collected answers go to the
 * collected builders, a stream to a task of its own. The hooks share the admitted request with its
 * lease and guard, and one creation time.
 */
#include "routes/chat/route.hpp"

#include "routes/chat/collected.hpp"
#include "routes/chat/stream.hpp"
#include "routes/route_contract.hpp"
#include "routes/stream_task.hpp"

#include <utility>

namespace qvn::route_chat {
namespace {

namespace asio = boost::asio;

// How the Chat route answers each of the ladder's outcomes.
struct ChatRoute : text_route::OpenAiRoute {
    using OpenAiRoute::OpenAiRoute;

    static text_route::Surface surface() { return chat_surface(); }

    static text_route::AttemptSettings attempt_settings(const admission::Admission&) { return {.chat_surface = true}; }

    // No guard is passed on, because the ladder has already settled this attempt.
    asio::awaitable<http::Response> settled(waterfall::SettledAttempt settled) {
        co_return co_await settled_chat_response(admitted.admission, admitted.lease, std::move(settled),
                                                 admitted.client_request_id, created);
    }

    // The committed attempt is moved away here, so it must not be used after the call; the answer
    // hook below only borrows it.
    asio::awaitable<http::Response> stream(std::unique_ptr<waterfall::CommittedAttempt> committed,
                                           rt::Duration idle_timeout) {
        co_return co_await text_route::spawn_stream<chat_stream::StreamInputs>(
            state, admitted, std::move(committed), idle_timeout, created, true, chat_stream::stream_response);
    }

    asio::awaitable<http::Response> answer(waterfall::CommittedAttempt& committed, std::vector<events::Event> events,
                                           bool) {
        auto answer = text_route::collected_answer<CollectedAnswer>(committed, std::move(events));
        // The attempt does not supply the client's request id or the creation time, so both are
        // filled in before the answer moves on.
        answer.client_request_id = admitted.client_request_id;
        answer.created = created;
        co_return co_await respond_from_chat_events(admitted.admission, *admitted.guard, admitted.lease,
                                                    std::move(answer));
    }
};

}  // namespace

text_route::Surface chat_surface() { return text_route::openai_surface(std::nullopt, true); }

asio::awaitable<http::Response> chat(text_route::TextRouteState state, http::Request request) {
    return text_route::serve<ChatRoute>(std::move(state), std::move(request));
}

void register_chat(http::Router& router, text_route::TextRouteState state) {
    // The handler keeps its own copy of the state and copies it again for each request, so serving
    // one cannot empty it for the next.
    router.post(kChatPath, [state](http::Request request) { return chat(state, std::move(request)); });
}

}  // namespace qvn::route_chat
