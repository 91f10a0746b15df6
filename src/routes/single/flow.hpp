// The flow every single-answer route runs, told once: the request received and authenticated,
// the route's admission method called and its record read, the guard and the permit, the
// route's attempt loop, then the winning attempt's served headers checked before it is settled
// and answered. A route plugs in with its admission method, its record reader and its rung.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/permit.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/admission_steps.hpp"
#include "routes/single/single_route.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "server/respond.hpp"
#include "waterfall/single/ladder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::single_route {

// What every member of the family reads from its admission reply: its record (a refusal makes
// the reply a wire drift).
template <class F>
concept Member = requires(const boost::json::value& reply) {
    requires std::derived_from<typename F::Record, Admission>;
    { F::read(reply) } -> std::same_as<std::expected<typename F::Record, std::string>>;
};

// A member that names the rung its attempts run, made from the record it reads.
template <class F>
concept BuildsRung = requires(const typename F::Record& record) {
    { F::rung(record) } -> waterfall::single::Rung;
};

// A member whose rung needs more than its record (the attempt guard, the deadline) runs its
// attempt loop itself instead.
template <class F>
concept RunsLadder = requires(rt::Instant deadline, const server::AppState& app, const typename F::Record& record,
                              std::string_view raw_key, settlement::AttemptGuard& guard) {
    { F::run_ladder(deadline, app, record, raw_key, guard) }
        -> std::same_as<boost::asio::awaitable<
            std::expected<waterfall::single::Served<boost::json::value>, errors::PublicError>>>;
};

// A member that runs the whole flow: its admission method, and its rung or its own attempt
// loop. (The audio routes read, admit and take their permit in their own handlers and join the
// flow at `serve_record`.)
template <class F>
concept Family = Member<F> && requires {
    { F::kAdmitMethod } -> std::convertible_to<std::string_view>;
} && (BuildsRung<F> || RunsLadder<F>);

namespace detail {
template <class F>
struct ServedOf {
    using type = waterfall::single::Served<boost::json::value>;
};
template <BuildsRung F>
struct ServedOf<F> {
    using type = waterfall::single::Served<typename decltype(F::rung(std::declval<const typename F::Record&>()))::Body>;
};
}  // namespace detail

template <BuildsRung F>
using RungOf = decltype(F::rung(std::declval<const typename F::Record&>()));
template <Family F>
using ServedOf = typename detail::ServedOf<F>::type;

// A request as far as its admission call: its clock, the authenticated key, the body text and
// the client request id it echoes.
struct Received {
    route_steps::Arrival arrival;
    std::string raw_key;
    std::string body;
    std::optional<std::string> client_request_id;
};

// Counted as activity, its clock started, the Bearer key authenticated, then the whole body read
// (64 MiB at most) as UTF-8 text, and `x-client-request-id` read as Latin-1 text. The error
// answer ends the request; nothing is held yet. The request must outlive the wait.
boost::asio::awaitable<std::expected<Received, http::Response>> receive(const server::AppState& app,
                                                                        http::Request& request);

// {"raw_key", "body" (the client's text as one string), "app_referer", "app_title",
// "user_agent", "originator"}.
std::string admission_argument(std::string_view raw_key, std::string_view body, const http::Headers& headers);
// {"raw_key", "remaining_milli" (when given), the route's member text under its key, then the
// app identity}: the form of a member whose admission also weighs the time left.
std::string admission_argument(std::string_view raw_key, std::optional<std::uint64_t> remaining_milli,
                               std::string_view member_key, std::string_view member, const http::Headers& headers);

// A request received and admitted: what `receive` gives, and the admission method's reply.
struct ReceivedAdmission {
    Received received;
    boost::json::value reply;
};
// `receive`, then `method` called with `admission_argument(key, body, headers)` as `admit` calls
// it. A body that came whole with the head is read first, and "authenticate" and the admission
// method then go to the host in one bridge job (the admission method only once authenticate
// answered); a refused key is still answered before a refused body.
boost::asio::awaitable<std::expected<ReceivedAdmission, http::Response>> receive_and_admit(
    const server::AppState& app, http::Request& request, std::string_view method);

// The admission method called with the argument, its reply read leniently as JSON (a repeated key
// keeps its last value); an error, a reply that is not JSON and an escalation are answered.
boost::asio::awaitable<std::expected<boost::json::value, http::Response>> admit(const server::AppState& app,
                                                                               std::string method,
                                                                               std::string argument);

// The winning attempt answered: its served headers built and checked first (a value that cannot
// be a header settles the attempt "failed" with the attempt wire-contract failure and answers the
// generic 500), then the attempt settled "completed" with its usage, and only once the control
// plane took that, 200 "application/json" with the nine served headers and the body.
boost::asio::awaitable<http::Response> answer(settlement::AttemptGuard& guard, const Admission& admission,
                                              const std::optional<std::string>& client_request_id,
                                              waterfall::single::Served<boost::json::value> served);

// A client body of bytes in a content type the rung chose (audio).
template <class Body>
concept BytesBody = requires(Body body) {
    { body.bytes } -> std::convertible_to<std::string>;
    { body.content_type } -> std::convertible_to<std::string>;
};

// The same end for bytes: the content type is checked with the served headers before settling
// and goes out after them, the body as it is.
boost::asio::awaitable<http::Response> answer_bytes(settlement::AttemptGuard& guard, const Admission& admission,
                                                    const std::optional<std::string>& client_request_id,
                                                    events::Usage usage, std::size_t route_depth, std::string bytes,
                                                    std::string content_type);

template <BytesBody Body>
boost::asio::awaitable<http::Response> answer(settlement::AttemptGuard& guard, const Admission& admission,
                                              const std::optional<std::string>& client_request_id,
                                              waterfall::single::Served<Body> served) {
    return answer_bytes(guard, admission, client_request_id, std::move(served.usage), served.route_depth,
                        std::move(served.body.bytes), std::move(served.body.content_type));
}

// The member's attempt loop for an admitted request. Every reference outlives the wait.
template <Family F>
boost::asio::awaitable<std::expected<ServedOf<F>, errors::PublicError>> run_ladder(
    rt::Instant deadline, const server::AppState& app, const typename F::Record& record, std::string_view raw_key,
    settlement::AttemptGuard& guard) {
    if constexpr (RunsLadder<F>) {
        auto own = F::run_ladder(deadline, app, record, raw_key, guard);
        co_return co_await std::move(own);
    } else {
        const waterfall::single::LoopRequest loop = record.loop_request(deadline, app.provider, raw_key);
        const RungOf<F> rung = F::rung(record);
        auto running = waterfall::single::run_ladder(loop, guard, rung);
        co_return co_await std::move(running);
    }
}

// From the admission reply on: the record read (else the wire-drift answer), the guard, the
// permit (the one the handler already holds, else one taken within the deadline), the attempt
// loop `run(deadline, app, record, raw_key, guard)` and the answer. The permit goes back before
// the guard is released.
template <Member F, class RunLoop>
boost::asio::awaitable<http::Response> serve_record(server::AppState app, const Received& received,
                                                    boost::json::value reply, std::optional<rt::Permit> held,
                                                    RunLoop run) {
    auto record = F::read(reply);
    if (!record) {
        auto drift = admission::wire_drift_response(received.arrival.start, app, std::move(reply));
        co_return co_await std::move(drift);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    settlement::AttemptGuard guard =
        route_steps::open_guard(executor, app, record->request_id, received.arrival.start);
    rt::Permit permit;
    if (held) {
        permit = std::move(*held);
    } else {
        auto waiting = admission::acquire_permit(received.arrival.deadline, app, guard);
        auto taken = co_await std::move(waiting);
        if (!taken) co_return std::move(taken.error());
        permit = std::move(*taken);
    }
    auto running = run(received.arrival.deadline, app, *record, received.raw_key, guard);
    auto served = co_await std::move(running);
    if (!served) co_return respond::error_response(served.error());
    auto answering = answer(guard, *record, received.client_request_id, std::move(*served));
    co_return co_await std::move(answering);
}

// serve_record with the member's own loop and a permit taken after the guard.
template <Family F>
boost::asio::awaitable<http::Response> serve_admitted(server::AppState app, const Received& received,
                                                      boost::json::value reply) {
    auto run = [](rt::Instant deadline, const server::AppState& state, const typename F::Record& record,
                  std::string_view raw_key, settlement::AttemptGuard& guard) {
        return run_ladder<F>(deadline, state, record, raw_key, guard);
    };
    auto serving = serve_record<F>(std::move(app), received, std::move(reply), std::nullopt, run);
    co_return co_await std::move(serving);
}

// The whole flow of a member's route.
template <Family F>
boost::asio::awaitable<http::Response> serve(server::AppState app, http::Request request) {
    auto admitting = receive_and_admit(app, request, F::kAdmitMethod);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::move(admitted.error());
    auto serving = serve_admitted<F>(std::move(app), admitted->received, std::move(admitted->reply));
    co_return co_await std::move(serving);
}

}  // namespace qvn::single_route
