/*
 * Turns an incoming HTTP request into an admission the text routes can answer from, or into the
 * finished response that refuses it. The surface value carries what differs between routes: how
 * the key is read, how errors are shaped, which members go into the admit argument. The admit
 * coroutine fills one heap-held Admitted step by step (key, body, lease, admission, guard,
 * permit), and later steps read what earlier ones stored. Exits after the admission reply give up
 * a held replay lease before they answer.
 */
#include "routes/text_pipeline.hpp"

#include "admission/permit.hpp"
#include "http/headers.hpp"
#include "server/incoming.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace qvn::text_route {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kAliasRevisionMessage =
    "The alias revision changed while the keyed request was admitted. Retry the request.";
constexpr std::string_view kIdempotencyParam = "Idempotency-Key";

// Wraps a ready response as the error side of the result, so the refusals in admit can leave with
// a single co_return.
AdmitResult ended(http::Response response) { return std::unexpected(std::move(response)); }

// The admit argument of the request so far.
AdmitArgument argument_of(const TextRouteState& state, const Admitted& admitted, const http::Request& request,
                          const std::optional<std::string>& idempotency_key) {
    // Reads the key, body, request id and lease out of admitted, so those must be stored before
    // this is called.
    AdmitArgument given;
    given.raw_key = admitted.raw_key;
    given.body = admitted.body;
    given.idempotency_key = idempotency_key;
    given.client_request_id = admitted.client_request_id;
    given.client_ip = incoming::client_ip(request, *state.app.trusted_proxies);
    if (auto session = capture_hooks::session_id(request.headers())) given.capture_session_id = std::string(*session);
    given.owns_key = admitted.lease.has_value();
    // A lease whose key has no guardrail revision leaves this member unset; admit_argument then
    // still writes it, as null.
    if (admitted.lease && admitted.lease->key().guardrail_revision)
        given.claimed_guardrail_revision = *admitted.lease->key().guardrail_revision;
    return given;
}

// The admit reply was not an admission this route can serve: the key is given up and the reply
// answered as wire drift. The rare ends of `admit` are coroutines of their own, to keep what
// they hold out of the frame every admission makes.
asio::awaitable<AdmitResult> drifted(const TextRouteState& state, const Surface& surface, Admitted& admitted,
                                     boost::json::value reply) {
    co_await replay::abandon_held(admitted.lease);
    // A surface may bring its own drift answer; without one the shared admission response is used.
    auto drift = surface.wire_drift ? surface.wire_drift : admission::wire_drift_response;
    co_return ended(co_await drift(admitted.start, state.app, std::move(reply)));
}

// The keyed request's alias revision changed while it was admitted.
asio::awaitable<AdmitResult> revision_changed(const Surface& surface, Admitted& admitted) {
    co_await replay::abandon_held(admitted.lease);
    // The guard is dereferenced unchecked, so this may run only after admit has emplaced it.
    co_await admitted.guard->abandon(
        errors::Failure::make(errors::FailureClass::internal, std::string(kAliasRevisionChangedFailure)));
    co_return ended(surface.error_response(alias_revision_error()));
}

}  // namespace

// The 409 names the idempotency header as the offending parameter, since only a request that holds
// a lease can get here.
errors::PublicError alias_revision_error() {
    auto error = errors::PublicError::make(409, "idempotency_replay_unavailable", kAliasRevisionMessage, "api_error");
    error.param = std::string(kIdempotencyParam);
    return error;
}

// Leaves admit_members and wire_drift alone: a keyed surface does not reach the former, and
// drifted falls back when the latter is unset.
Surface openai_surface(std::optional<std::string_view> name, bool chat_probabilities) {
    Surface surface;
    surface.name = name;
    surface.keyed = true;
    surface.chat_probabilities = chat_probabilities;
    surface.api_key = incoming::bearer_key;
    surface.error_response = respond::error_response;
    return surface;
}

// The surface member is left out when the surface has no name, while a missing client request id
// is written as null.
std::string claim_scope_argument(const Surface& surface, std::string_view raw_key, std::string_view body,
                                 std::string_view idempotency_key, std::optional<std::string_view> client_request_id) {
    encode::ObjectText argument;
    argument.string("raw_key", raw_key);
    argument.string("body", body);
    if (surface.name) argument.string("surface", *surface.name);
    argument.string("idempotency_key", idempotency_key);
    argument.string_or_null("client_request_id", client_request_id);
    return std::move(argument).take();
}

std::string admit_argument(const Surface& surface, const AdmitArgument& given, const http::Headers& headers) {
    // Written member by member: the client's body is copied once, into the text.
    encode::ObjectText argument;
    argument.string("raw_key", given.raw_key);
    argument.string("body", given.body);
    if (surface.name) argument.string("surface", *surface.name);
    // The two branches exclude each other: a keyed surface's admit_members hook is not called even
    // if it is set.
    if (surface.keyed) {
        argument.string_or_null("idempotency_key", given.idempotency_key);
        argument.string_or_null("client_request_id", given.client_request_id);
    } else if (surface.admit_members) {
        surface.admit_members(argument, headers);
    }
    argument.string_or_null("client_ip", given.client_ip);
    argument.string_or_null("capture_session_id", given.capture_session_id);
    // Three cases reach the host: no lease leaves the member out, a lease without a revision sends
    // null, and a lease with one sends its value.
    if (given.owns_key) argument.string_or_null("claimed_guardrail_revision", given.claimed_guardrail_revision);
    incoming::app_identity_members(argument, headers);
    return std::move(argument).take();
}

// State and request are held by reference across every suspension, so the caller must keep both
// alive until the coroutine finishes.
asio::awaitable<AdmitResult> admit(const TextRouteState& state, http::Request& request, Surface surface) {
    const route_steps::Arrival arrival = route_steps::arrive(state.app);
    auto admitted = std::make_unique<Admitted>();
    admitted->start = arrival.start;
    admitted->deadline = arrival.deadline;
    // Set before any read, so that the body is held to the same deadline as the later wait for a
    // permit.
    request.set_body_deadline(arrival.deadline);
    const http::Headers& headers = request.headers();

    // Stays empty on a surface that is not keyed, even if the client sent the header, so such a
    // request never claims a lease.
    std::optional<std::string> idempotency_key;
    if (surface.keyed) {
        idempotency_key = incoming::latin1_header(headers, kIdempotencyKeyHeader);
        admitted->client_request_id = incoming::latin1_header(headers, kClientRequestIdHeader);
    }
    // Emplaced, never assigned: a move assignment would copy the reply's tree out of its arena.
    std::optional<std::expected<route_steps::AdmitReply, errors::PublicError>> called;
    // A request with an idempotency key takes the other branch even when its body has arrived,
    // because the claim has to come between authentication and admit.
    if (!idempotency_key && request.body_arrived()) {
        // The body came with the head: reading it costs nothing, so "authenticate" and "admit"
        // go to the host in one job (admit only once the key is good).
        auto key = surface.api_key(headers);
        if (!key) co_return ended(surface.error_response(key.error()));
        auto body = co_await route_steps::read_body(request, surface.body);
        if (!body) {
            // The key has only been read from the headers here, not authenticated, so the refusal
            // goes through refused_body with the key reader instead of answering the body error
            // directly.
            auto refusing = route_steps::refused_body(state.app, headers, surface.api_key, std::move(body.error()));
            co_return ended(surface.error_response(co_await std::move(refusing)));
        }
        // Key and body are stored first because argument_of takes them from admitted.
        admitted->raw_key = std::move(*key);
        admitted->body = std::move(body->bytes);
        std::string argument = admit_argument(surface, argument_of(state, *admitted, request, idempotency_key), headers);
        called.emplace(co_await route_steps::authenticate_and_admit(state.app, admitted->raw_key, std::move(argument)));
    } else {
        // The key is in the headers: nobody gets a body read (up to the route's limit) before
        // the key is known to be good.
        auto key = co_await route_steps::authenticate(state.app, headers, surface.api_key);
        if (!key) co_return ended(surface.error_response(key.error()));
        admitted->raw_key = std::move(*key);
        auto body = co_await route_steps::read_body(request, surface.body);
        if (!body) co_return ended(surface.error_response(body.error()));
        admitted->body = std::move(body->bytes);

        if (idempotency_key) {
            // The claim scope includes the body, which is why the claim waits until the body has
            // been read.
            std::string scope = claim_scope_argument(surface, admitted->raw_key, admitted->body, *idempotency_key,
                                                     admitted->client_request_id);
            auto claimed = co_await route_steps::claim_key(state.app, *state.replay, std::move(scope),
                                                           surface.error_response);
            if (!claimed) co_return ended(std::move(claimed.error()));
            // The lease must be in place before the admit argument is built: owns_key and the
            // claimed guardrail revision are taken from it.
            admitted->lease.emplace(std::move(*claimed));
        }

        std::string argument = admit_argument(surface, argument_of(state, *admitted, request, idempotency_key), headers);
        called.emplace(co_await route_steps::call_admit(state.app, std::string(route_steps::kAdmitMethod),
                                                        std::move(argument), admitted->lease));
    }
    auto& reply = *called;
    if (!reply) co_return ended(surface.error_response(reply.error()));
    // A reply without an admission, or one that loses the probabilities a chat surface asked for,
    // counts as drift; the raw reply is passed on for that answer.
    if (!reply->admission || (surface.chat_probabilities && !reply->admission->preserves_chat_probabilities())) {
        co_return co_await drifted(state, surface, *admitted, std::move(reply->reply));
    }
    admitted->admission = std::move(*reply->admission);
    const admission::Admission& admission = admitted->admission;

    auto executor = co_await asio::this_coro::executor;
    // Opened before the revision check and the permit wait, as both use the guard.
    admitted->guard.emplace(route_steps::open_guard(executor, state.app, admission, admitted->start));

    // The lease was claimed before admit ran, so the alias can move in between: a key claimed
    // under revision A with an admission under B ends in the 409.
    if (admitted->lease && admitted->lease->key().alias_revision_id != admission.alias_revision_id) {
        co_return co_await revision_changed(surface, *admitted);
    }

    // A free permit is taken at once, without setting up the waiting coroutine.
    if (auto free = admission::try_permit(state.app)) {
        admitted->permit = std::move(*free);
        co_return std::move(admitted);
    }
    auto permit = co_await admission::acquire_permit(admitted->deadline, state.app, *admitted->guard);
    if (!permit) {
        co_await replay::abandon_held(admitted->lease);
        // The permit error is already a response, so it skips the surface's error_response.
        co_return ended(std::move(permit.error()));
    }
    admitted->permit = std::move(*permit);
    co_return std::move(admitted);
}

}  // namespace qvn::text_route
