/*
 * Serves one Chat request from admission to captured answer. `chat` admits the request, acquires
 * an attempt, then lets `text_route::dispatch` pick the `ChatRoute` step that fits the outcome.
 * The route holds `state` and the admitted request by reference, so both must stay in `chat`'s
 * frame until the dispatch has been awaited.
 */
#include "routes/route_chat.hpp"

#include "routes/chat_collected.hpp"
#include "routes/chat_stream.hpp"
#include "routes/stream_task.hpp"
#include "routes/text_dispatch.hpp"
#include "server/respond.hpp"

#include <utility>
#include <variant>

namespace qvn::route_chat {
namespace {

namespace asio = boost::asio;

// How the Chat route answers each of the ladder's outcomes.
struct ChatRoute : text_route::OpenAiRoute {
    static bool responses_surface() { return false; }

    asio::awaitable<http::Response> settled(waterfall::SettledAttempt settled) {
        co_return co_await settled_chat_response(admitted.admission, admitted.lease, std::move(settled),
                                                 admitted.client_request_id, created);
    }

    asio::awaitable<http::Response> stream(std::unique_ptr<waterfall::CommittedAttempt> committed,
                                           rt::Duration idle_timeout) {
        // Ownership of the attempt passes on here; the lambda adds the one input specific to Chat,
        // whether the client asked for usage.
        co_return co_await text_route::spawn_stream<chat_stream::StreamInputs>(
            state, admitted, std::move(committed), idle_timeout, created, true,
            [](chat_stream::StreamInputs& inputs, const admission::Admission& admission,
               const waterfall::CommittedAttempt&) { inputs.include_usage = admission.include_usage; },
            chat_stream::stream_response);
    }

    // The unnamed flag is the guarded one: a guarded Chat answer is built exactly like a plain
    // collected one.
    asio::awaitable<http::Response> answer(text_route::Admitted& held, waterfall::CommittedAttempt& committed,
                                           std::vector<events::Event> events, bool) {
        auto answer = text_route::collected_answer<CollectedAnswer>(committed, std::move(events));
        answer.client_request_id = held.client_request_id;
        answer.created = created;
        co_return co_await respond_from_chat_events(held.admission, *held.guard, held.lease, std::move(answer));
    }
};

}  // namespace

text_route::Surface chat_surface() { return text_route::openai_surface(std::nullopt, true); }

asio::awaitable<http::Response> chat(text_route::TextRouteState state, http::Request request) {
    auto admitted = co_await text_route::admit(state, request, chat_surface());
    // A refusal at admission returns here, so it never passes through capture.
    if (!admitted) co_return std::move(admitted.error());
    text_route::Admitted& held = **admitted;
    text_route::AttemptSettings settings;
    settings.chat_surface = true;
    auto outcome = co_await text_route::acquire_attempt(state, held, std::move(settings));
    // Built after the attempt is acquired, so `created` excludes none of the wait: arriving at 100
    // with a 7 second ladder gives 107.
    ChatRoute route{{state, held, text_route::unix_now()}};
    // Copied before the dispatch, so that capture does not depend on the admission once a route
    // step has worked on it.
    std::string request_id = held.admission.request_id;
    http::Response response = co_await text_route::dispatch(state, held, std::move(outcome), route);
    co_return state.capture->capture_response(std::move(response), request_id);
}

}  // namespace qvn::route_chat
