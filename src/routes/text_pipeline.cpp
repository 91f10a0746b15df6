#include "routes/text_pipeline.hpp"

#include "admission/permit.hpp"
#include "base/utf8.hpp"
#include "bridge/metrics.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "http/headers.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace qvn::text_route {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kInvalidBodyMessage =
    "Request body must contain valid JSON. Re-encode the payload and resend.";
constexpr std::string_view kEscalationMessage =
    "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.";
constexpr std::string_view kAliasRevisionMessage =
    "The alias revision changed while the keyed request was admitted. Retry the request.";
constexpr std::string_view kIdempotencyParam = "Idempotency-Key";
constexpr std::string_view kEscalateKey = "escalate";

AdmitResult ended(http::Response response) { return std::unexpected(std::move(response)); }

// An "escalate" member (any value): the request belongs to another serving path. The reason is
// its text, or empty for any other value; one escalation counter of its class is raised.
bool escalated(const boost::json::value& reply) {
    if (!reply.is_object()) return false;
    const auto* reason = reply.get_object().if_contains(kEscalateKey);
    if (!reason) return false;
    std::string_view text = reason->is_string() ? std::string_view(reason->get_string()) : std::string_view();
    metrics::METRICS.escalated[metrics::classify_escalation(text)].fetch_add(1, std::memory_order_relaxed);
    return true;
}

json::ReadOptions admission_read_options() {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::decide;
    options.refuse_repeated = admission::refuses_repeated_key;
    return options;
}

http::Response cached(const replay::CachedResponse& stored) {
    return respond::cached_response(stored.status, stored.content_type, stored.headers, stored.body);
}

// Steps of a keyed request before admission: claim_scope, then the store's claim. Either the
// owner lease (to go on with) or the answer that ends the request.
using ClaimResult = std::expected<replay::OwnerLease, http::Response>;

asio::awaitable<ClaimResult> claim_key(TextRouteState& state, const Surface& surface, std::string argument) {
    auto reply = co_await state.app.bridge->call(std::string(kClaimScopeMethod), std::move(argument));
    if (!reply) co_return std::unexpected(surface.error_response(reply.error()));
    auto parsed = json::parse_lenient(*reply);
    if (!parsed) co_return std::unexpected(surface.error_response(errors::PublicError::internal()));
    if (escalated(*parsed)) co_return std::unexpected(surface.error_response(escalation_error()));
    auto key = replay::read_replay_key(*parsed);
    if (!key) co_return std::unexpected(surface.error_response(errors::PublicError::internal()));

    auto claim = co_await state.replay->claim(std::move(*key));
    if (!claim) co_return std::unexpected(surface.error_response(claim.error()));
    if (auto* replayed = std::get_if<replay::Claim::Replay>(&claim->outcome))
        co_return std::unexpected(cached(*replayed->response));
    if (auto* join = std::get_if<replay::Claim::Join>(&claim->outcome)) {
        auto joined = co_await std::move(join->joiner).result();
        if (!joined) co_return std::unexpected(surface.error_response(joined.error()));
        co_return std::unexpected(cached(**joined));
    }
    co_return std::move(std::get<replay::Claim::Owner>(claim->outcome).lease);
}

}  // namespace

errors::PublicError invalid_body_error() {
    return errors::PublicError::make(400, "invalid_json", kInvalidBodyMessage, "invalid_request_error");
}

errors::PublicError escalation_error() {
    return errors::PublicError::make(500, "internal_error", kEscalationMessage, "api_error");
}

errors::PublicError alias_revision_error() {
    auto error = errors::PublicError::make(409, "idempotency_replay_unavailable", kAliasRevisionMessage, "api_error");
    error.param = std::string(kIdempotencyParam);
    return error;
}

Surface openai_surface(std::optional<std::string_view> name, bool chat_probabilities) {
    Surface surface;
    surface.name = name;
    surface.keyed = true;
    surface.chat_probabilities = chat_probabilities;
    surface.api_key = incoming::bearer_key;
    surface.error_response = respond::error_response;
    return surface;
}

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
    if (surface.keyed) {
        argument.string_or_null("idempotency_key", given.idempotency_key);
        argument.string_or_null("client_request_id", given.client_request_id);
    } else if (surface.admit_members) {
        surface.admit_members(argument, headers);
    }
    argument.string_or_null("client_ip", given.client_ip);
    argument.string_or_null("capture_session_id", given.capture_session_id);
    if (given.owns_key) argument.string_or_null("claimed_guardrail_revision", given.claimed_guardrail_revision);
    incoming::app_identity_members(argument, headers);
    return std::move(argument).take();
}

asio::awaitable<AdmitResult> admit(TextRouteState state, http::Request& request, Surface surface) {
    state.app.activity->fetch_add(1, std::memory_order_relaxed);
    auto admitted = std::make_unique<Admitted>();
    admitted->start = rt::Clock::now();
    admitted->deadline = rt::deadline_after(state.app.request_timeout, admitted->start);
    const http::Headers& headers = request.headers();

    // The key is in the headers: nobody gets a body read (up to the route's limit) before
    // the key is known to be good.
    auto key = surface.api_key(headers);
    if (!key) co_return ended(surface.error_response(key.error()));
    admitted->raw_key = std::move(*key);
    {
        encode::ObjectText argument;
        argument.string("raw_key", admitted->raw_key);
        auto authenticated = co_await state.app.bridge->call(std::string(kAuthenticateMethod), std::move(argument).take());
        if (!authenticated) co_return ended(surface.error_response(authenticated.error()));
    }
    auto body = co_await incoming::read_body(request);
    if (!body) co_return ended(surface.error_response(body.error()));
    if (!utf8::valid(*body)) co_return ended(surface.error_response(invalid_body_error()));
    admitted->body = std::move(*body);

    std::optional<std::string> idempotency_key;
    if (surface.keyed) {
        idempotency_key = incoming::latin1_header(headers, kIdempotencyKeyHeader);
        admitted->client_request_id = incoming::latin1_header(headers, kClientRequestIdHeader);
    }
    if (idempotency_key) {
        auto claimed = co_await claim_key(state, surface,
                                          claim_scope_argument(surface, admitted->raw_key, admitted->body,
                                                               *idempotency_key, admitted->client_request_id));
        if (!claimed) co_return ended(std::move(claimed.error()));
        admitted->lease.emplace(std::move(*claimed));
    }

    AdmitArgument given;
    given.raw_key = admitted->raw_key;
    given.body = admitted->body;
    given.idempotency_key = idempotency_key;
    given.client_request_id = admitted->client_request_id;
    given.client_ip = incoming::client_ip(request, *state.app.trusted_proxies);
    given.capture_session_id = capture_hooks::session_id(headers);
    given.owns_key = admitted->lease.has_value();
    if (admitted->lease && admitted->lease->key().guardrail_revision)
        given.claimed_guardrail_revision = *admitted->lease->key().guardrail_revision;
    // An admission granted after the client left is abandoned by the orphan action, since
    // nothing here will take it.
    auto executor = co_await asio::this_coro::executor;
    auto reply = co_await state.app.bridge->call(
        std::string(kAdmitMethod), admit_argument(surface, given, headers),
        settlement::orphaned_admission(executor, state.app.bridge, state.app.in_flight));
    if (!reply) {
        co_await replay::abandon_held(admitted->lease);
        co_return ended(surface.error_response(reply.error()));
    }
    // One read under the admission's repeated-key rule; a text it refuses is still told apart
    // from one that is not JSON at all.
    auto parsed = json::parse(*reply, admission_read_options());
    std::optional<boost::json::value> value;
    if (parsed) {
        value = std::move(*parsed);
    } else if (auto lenient = json::parse_lenient(*reply)) {
        value = std::move(*lenient);
    } else {
        // The lease is released with the handler's state, which gives its key up in the background.
        co_return ended(surface.error_response(errors::PublicError::internal()));
    }
    if (escalated(*value)) {
        co_await replay::abandon_held(admitted->lease);
        co_return ended(surface.error_response(escalation_error()));
    }
    std::expected<admission::Admission, std::string> read = std::unexpected(std::string());
    if (parsed) read = admission::read_admission(*value);
    if (!read || (surface.chat_probabilities && !read->preserves_chat_probabilities())) {
        co_await replay::abandon_held(admitted->lease);
        auto drift = surface.wire_drift ? surface.wire_drift : admission::wire_drift_response;
        co_return ended(co_await drift(admitted->start, state.app, std::move(*value)));
    }
    admitted->admission = std::move(*read);
    const admission::Admission& admission = admitted->admission;

    admitted->guard.emplace(admission::new_guard(executor, state.app.bridge, state.app.in_flight, admission.request_id,
                                                 admitted->start));
    settlement::AttemptGuard& guard = *admitted->guard;
    guard.web_search_requests() = admission.web_search ? admission.web_search->requests : 0;

    if (admitted->lease && admitted->lease->key().alias_revision_id != admission.alias_revision_id) {
        co_await replay::abandon_held(admitted->lease);
        co_await guard.abandon(errors::Failure::make(errors::FailureClass::internal,
                                                     std::string(kAliasRevisionChangedFailure)));
        co_return ended(surface.error_response(alias_revision_error()));
    }

    auto permit = co_await admission::acquire_permit(admitted->deadline, state.app, guard);
    if (!permit) {
        co_await replay::abandon_held(admitted->lease);
        co_return ended(std::move(permit.error()));
    }
    admitted->permit = std::move(*permit);
    co_return std::move(admitted);
}

waterfall::AttemptContext attempt_context(const TextRouteState& state, const Admitted& admitted,
                                          const AttemptSettings& settings) {
    const admission::Admission& admission = admitted.admission;
    const server::AppState& app = state.app;
    waterfall::AttemptContext context;
    context.throttle_redial = admission.throttle_redial;
    context.backoff = admission.backoff;
    context.physical_route_cap = admission.physical_route_cap;
    context.maximum_total_attempts = admission.maximum_total_attempts;
    context.maximum_same_deployment_attempts = admission.maximum_same_deployment_attempts;
    context.request_deadline = admitted.deadline;
    context.first_byte_timeout = app.time_to_first_byte;
    context.first_token_timeout = app.time_to_first_token;
    context.pre_first_byte_deadline = server::pre_first_byte_deadline(app, admitted.deadline);
    context.bridge = app.bridge;
    context.request_id = admission.request_id;
    context.raw_key = admitted.raw_key;
    context.route = admission.route;
    context.first_byte_seconds_per_million_input_tokens = app.time_to_first_byte_per_million_input_tokens;
    context.estimated_input_tokens = static_cast<double>(admitted.body.size()) * kInputTokensPerBodyByte;
    context.tool_search = admission.tool_search ? &*admission.tool_search : nullptr;
    context.refusal_failover = admission.refusal_failover;
    context.remember_text = settings.remember_text;
    if (admission.output_guardrail != admission::OutputGuardrailMode::off) {
        waterfall::output_guardrails::OutputGuardrailContext guardrail;
        guardrail.web_search = admission.web_search ? &*admission.web_search : nullptr;
        guardrail.responses_surface = settings.responses_prelude;
        context.output_guardrail = guardrail;
    }
    context.upstream_client = app.provider;
    context.repair_scope = admission.caller_scope;
    context.chat_probabilities = settings.chat_surface;
    context.logprob_capture = unguarded(admission) && state.capture->wants_logprobs(admission);
    return context;
}

asio::awaitable<waterfall::LadderResult> acquire_attempt(TextRouteState state, Admitted& admitted,
                                                         AttemptSettings settings) {
    admission::Admission& admission = admitted.admission;
    waterfall::AttemptContext context = attempt_context(state, admitted, settings);
    waterfall::LadderResult outcome =
        co_await state.acquire(context, *admitted.guard, admission.guardrail_input_pending);
    if (outcome) {
        if (auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&*outcome)) {
            admission.tool_search_rounds = std::move((*committed)->rounds);
            disclose_dropped_search(admission, **committed);
        } else {
            admission.tool_search_rounds = std::move(std::get<waterfall::SettledAttempt>(*outcome).rounds);
        }
    }
    outcome = co_await state.capture->checkpoint_winner(admission, std::move(outcome));
    state.capture->observe_winner(admission, outcome);
    co_return outcome;
}

void disclose_dropped_search(admission::Admission& admission, const waterfall::CommittedAttempt& committed) {
    bool holds = committed.search_pending ||
                 (committed.relay && committed.relay->guard().tool_search_withholder.holds_calls());
    if (holds) tool_search::disclose_dropped(admission.ignored_parameters);
}

std::int64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

rt::Duration idle_timeout(const admission::Admission& admission, std::uint64_t depth) {
    const auto* rung = admission.rung_at(depth);
    return rung ? rung->idle_timeout() : kOutOfRouteIdleTimeout;
}

bool unguarded(const admission::Admission& admission) {
    return admission.output_guardrail == admission::OutputGuardrailMode::off && !admission.guardrail_output_plan;
}

ReasoningFlags reasoning_flags(const admission::Admission& admission, std::uint64_t depth) {
    const auto* rung = admission.rung_at(depth);
    if (!rung) return {};
    return {rung->reasoning_output_exposed, unguarded(admission) && !rung->reasoning_output_hidden};
}

Delivery delivery_mode(const admission::Admission& admission, std::uint64_t depth) {
    if (admission.stream_incremental(depth) || unguarded(admission))
        return admission.stream ? Delivery::stream : Delivery::collect;
    return Delivery::guarded;
}

admission::HeaderList sorted_headers(admission::HeaderList headers) {
    std::sort(headers.begin(), headers.end());
    return headers;
}

http::Response stream_head(const admission::HeaderList& served, std::unique_ptr<http::BodyStream> body) {
    http::Headers headers;
    headers.reserve(served.size() + 1);
    headers.append("content-type", std::string(kEventStreamContentType));
    for (const auto& [name, value] : served) {
        if (http::valid_header_name(name) && http::valid_header_value(value)) headers.append(name, value);
    }
    return http::Response::streamed(200, std::move(headers), std::move(body));
}

asio::awaitable<http::Response> publish_or_answer(std::optional<replay::OwnerLease>& lease,
                                                  std::string_view content_type,
                                                  const admission::HeaderList& served, std::string body) {
    if (!lease) co_return respond::body_response(content_type, served, std::move(body));
    replay::CachedResponse record;
    record.content_type = std::string(content_type);
    record.headers = sorted_headers(served);
    record.body = std::move(body);
    record.status = 200;
    // The client gets what the store keeps; a copy is answered, the record is published.
    http::Response answer = cached(record);
    std::optional<replay::OwnerLease> owner = std::exchange(lease, std::nullopt);
    auto published = co_await owner->complete(std::move(record));
    if (!published) co_return respond::error_response(published.error());
    co_return answer;
}

void take_first_token(settlement::AttemptGuard& guard, const waterfall::CommittedAttempt& committed) {
    if (guard.first_token_at() || !committed.relay) return;
    if (const auto& first = committed.relay->first_output_at()) guard.first_token_at() = *first;
}

}  // namespace qvn::text_route
