/*
 * Serves the two decision routes through one coroutine template, so they differ only in the
 * `DecisionWire` they are instantiated with. A request first passes `receive`, which fixes the
 * deadline, then authenticates the key, then reads the body; that order matters because the
 * deadline bounds the read and a refused key ends the request before any body is read.
 * `serve_wire` then packs key, body, client address and headers into the admission argument,
 * admits, and hands the reply to the single-answer flow, with `Family<W>` supplying the record
 * reader and the attempt loop.
 */
#include "routes/decision/decision_routes.hpp"

#include "json/writer.hpp"
#include "routes/admission_steps.hpp"
#include "routes/body_rule.hpp"
#include "routes/single/flow.hpp"
#include "rt/race.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"

#include <utility>

namespace qvn::route_decisions {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kWireDiffers = "decision admission wire differs from the route's";

// Activity, the clock, the key authenticated, then the body read before the request deadline.
asio::awaitable<std::expected<single_route::Received, http::Response>> receive(const server::AppState& app,
                                                                               http::Request& request) {
    // Filled step by step and returned whole; each failure leaves early with a finished HTTP
    // response instead, which `serve_wire` passes on as it is.
    single_route::Received received;
    received.arrival = route_steps::arrive(app);
    request.set_body_deadline(received.arrival.deadline);
    const http::Headers& headers = request.headers();
    auto key = co_await route_steps::authenticate(app, headers, incoming::bearer_key);
    if (!key) co_return std::unexpected(respond::error_response(key.error()));
    received.raw_key = std::move(*key);
    // Two layers of result come back: the outer one is empty when the deadline won the race, the
    // inner one holds the body or the read's own error. The test for lateness and the two returns
    // below take them apart in that order.
    auto reading = rt::with_deadline(route_steps::read_body(request, route_steps::kTextJsonBody),
                                     received.arrival.deadline);
    auto body = co_await std::move(reading);
    // A read cut short by the deadline ends as a failed read: it is the late body all the same.
    const bool late = !body || (!*body && rt::Clock::now() >= received.arrival.deadline);
    if (late) co_return std::unexpected(respond::error_response(late_failure().public_error()));
    if (!*body) co_return std::unexpected(respond::error_response(body->error()));
    received.body = std::move((*body)->bytes);
    received.client_request_id = incoming::latin1_header(headers, admission::kClientRequestIdHeader);
    co_return received;
}

template <DecisionWire W>
asio::awaitable<http::Response> serve_wire(server::AppState app, http::Request request) {
    using F = Family<W>;
    // `receive` holds the request by reference, so the request has to stay in this coroutine's
    // frame until the wait ends; it is still needed afterwards for the client address and headers.
    auto receiving = receive(app, request);
    auto received = co_await std::move(receiving);
    if (!received) co_return std::move(received.error());
    std::string argument = admission_argument(received->raw_key, received->body,
                                              incoming::client_ip(request, *app.trusted_proxies), request.headers());
    auto admitting = single_route::admit(app, std::string(F::kAdmitMethod), std::move(argument));
    auto reply = co_await std::move(admitting);
    if (!reply) co_return std::move(reply.error());
    auto serving = single_route::serve_admitted<F>(std::move(app), *received, std::move(*reply));
    co_return co_await std::move(serving);
}

}  // namespace

std::string admission_argument(std::string_view raw_key, std::string_view body,
                               const std::optional<std::string>& client_ip, const http::Headers& headers) {
    encode::ObjectText argument;
    argument.string("raw_key", raw_key);
    argument.string("body", body);
    argument.string_or_null("client_ip", client_ip);
    incoming::app_identity_members(argument, headers);
    return std::move(argument).take();
}

// A reply that cannot be read keeps the reader's own error text; only a readable record of the
// other wire is turned into `kWireDiffers`.
std::expected<DecisionsAdmission, std::string> read_for_wire(const boost::json::value& reply, DecisionWire wire) {
    auto record = read_decisions_admission(reply);
    if (record && record->wire != wire) return std::unexpected(std::string(kWireDiffers));
    return record;
}

asio::awaitable<http::Response> serve(server::AppState app, http::Request request, DecisionWire wire) {
    // Turns the run-time wire into the template argument that `Family` needs. Any value but
    // `openai` takes the native branch.
    if (wire == DecisionWire::openai) return serve_wire<DecisionWire::openai>(std::move(app), std::move(request));
    return serve_wire<DecisionWire::orbitalis>(std::move(app), std::move(request));
}

asio::awaitable<http::Response> decisions(server::AppState app, http::Request request) {
    return serve(std::move(app), std::move(request), DecisionWire::orbitalis);
}

asio::awaitable<http::Response> openai_decisions(server::AppState app, http::Request request) {
    return serve(std::move(app), std::move(request), DecisionWire::openai);
}

void register_decisions(http::Router& router, const server::AppState& state) {
    // The handler captures its own copy of the state and copies it again for each call, so a
    // running request does not depend on the reference given at registration.
    router.post(kOrbitalisPath, [state](http::Request request) { return decisions(state, std::move(request)); });
    router.post(kDecisionsPath, [state](http::Request request) { return openai_decisions(state, std::move(request)); });
}

}  // namespace qvn::route_decisions
