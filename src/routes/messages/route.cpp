/*
 * Connects the Messages surface to the shared text route and registers its two POST paths.
 * text_route::serve runs a request with MessagesRoute as its policy, whose methods hand each
 * outcome to the settled, streamed or collected answer code. messages_surface supplies the
 * matching hooks for key lookup, errors, admission members and replies that break the wire
 * contract. Token counting bypasses serve and goes straight to its own handler.
 */
#include "routes/messages/route.hpp"

#include "admission/permit.hpp"
#include "routes/messages/collected.hpp"
#include "routes/messages/stream.hpp"
#include "routes/route_contract.hpp"
#include "routes/stream_task.hpp"
#include "server/incoming.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;

// How the Messages route answers each of the ladder's outcomes, every error in the Anthropic shape.
struct MessagesRoute {
    // Both members are references, so the state and the admitted request must outlive this object
    // and the coroutines its methods return.
    text_route::TextRouteState& state;
    text_route::Admitted& admitted;

    MessagesRoute(text_route::TextRouteState& s, text_route::Admitted& a) : state(s), admitted(a) {}

    static text_route::Surface surface() { return messages_surface(); }

    static text_route::AttemptSettings attempt_settings(const admission::Admission&) {
        return {.chat_surface = false, .messages_route = true};
    }

    static http::Response error(const errors::PublicError& error) { return messages_error_response(error); }

    asio::awaitable<http::Response> settled(waterfall::SettledAttempt settled) {
        co_return settled_messages_response(admitted.admission, std::move(settled));
    }

    // Takes ownership of the committed attempt and moves it into the spawned stream, unlike
    // answer(), which only borrows it.
    asio::awaitable<http::Response> stream(std::unique_ptr<waterfall::CommittedAttempt> committed,
                                           rt::Duration idle_timeout) {
        co_return co_await text_route::spawn_stream<StreamInputs>(state, admitted, std::move(committed), idle_timeout,
                                                                  0, false, stream_messages);
    }

    // The unnamed flag is part of the call's shape and has no effect on this route.
    asio::awaitable<http::Response> answer(waterfall::CommittedAttempt& committed, std::vector<events::Event> events,
                                           bool) {
        auto answer = text_route::collected_answer<CollectedMessages>(committed, std::move(events));
        co_return co_await respond_from_messages_events(admitted.admission, *admitted.guard, std::move(answer));
    }
};

}  // namespace

// Without the header the member is written as null, not left out.
void anthropic_beta_member(encode::ObjectText& argument, const http::Headers& headers) {
    argument.string_or_null("anthropic_beta", incoming::latin1_header_list(headers, kAnthropicBetaHeader));
}

text_route::Surface messages_surface() {
    text_route::Surface surface;
    surface.name = kMessagesSurface;
    // Agrees with the collected answer, which settles with an empty replay lease.
    surface.keyed = false;
    surface.chat_probabilities = false;
    surface.api_key = messages_api_key;
    surface.error_response = messages_error_response;
    surface.admit_members = anthropic_beta_member;
    surface.wire_drift = messages_wire_drift_response;
    return surface;
}

asio::awaitable<http::Response> messages_wire_drift_response(rt::Instant start, server::AppState state,
                                                             boost::json::value reply) {
    const auto* object = reply.if_object();
    const auto* id = object ? object->if_contains("request_id") : nullptr;
    // Only a non-empty string id allows a guard to be made; with any other reply there is nothing
    // to abandon and the client just gets the error.
    if (id && id->is_string() && !id->get_string().empty()) {
        auto executor = co_await asio::this_coro::executor;
        auto guard =
            admission::new_guard(executor, state.bridge, state.in_flight, std::string(id->get_string()), start);
        auto failure =
            errors::Failure::make(errors::FailureClass::internal, std::string(admission::kWireContractMessage));
        // Awaited before the answer, so the abandon call has finished by the time the client sees
        // the error.
        co_await guard.abandon(std::move(failure));
    }
    co_return messages_error_response(errors::PublicError::internal());
}

// Not a coroutine itself: it moves both arguments into serve and returns that awaitable, so no
// reference to this frame is left behind.
asio::awaitable<http::Response> messages(text_route::TextRouteState state, http::Request request) {
    return text_route::serve<MessagesRoute>(std::move(state), std::move(request));
}

void register_messages(http::Router& router, text_route::TextRouteState state) {
    // The handler keeps its own copy of the state and copies it again for each request, so it does
    // not depend on this function's parameter.
    router.post(kMessagesPath, [state](http::Request request) { return messages(state, std::move(request)); });
    router.post(kCountTokensPath,
                [state](http::Request request) { return messages_count_tokens(state.app, std::move(request)); });
}

}  // namespace qvn::route_messages
