// The sequence every text route (Chat Completions, Responses, Messages) runs before it answers:
// key, authentication, body, idempotency, admission, guard and permit, then the guarded attempt
// ladder; and the facts of the winning rung that every delivery mode reads.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "failures/errors.hpp"
#include "guardrails/detector.hpp"
#include "http/body.hpp"
#include "json/writer.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "replay/replay.hpp"
#include "routes/capture_hooks.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "server/respond.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::text_route {

// The guarded attempt acquisition: the ladder raced against the input gate on the server; a
// script in tests.
using GuardedAcquisition = std::function<boost::asio::awaitable<waterfall::LadderResult>(
    const waterfall::AttemptContext& context, settlement::AttemptGuard& guard, bool input_pending)>;

// What the text routes share for the life of one serve; handlers get cheap copies.
struct TextRouteState {
    server::AppState app;
    std::shared_ptr<replay::ReplayStore> replay;
    std::shared_ptr<const capture_hooks::CaptureHooks> capture = capture_hooks::pass_through();
    GuardedAcquisition acquire;
    // The host's compiled guardrail detectors (never null on a serving state).
    std::shared_ptr<const guardrails::DetectorMap> detectors = std::make_shared<const guardrails::DetectorMap>();
};

inline constexpr std::string_view kClaimScopeMethod = "claim_scope";
inline constexpr std::string_view kAdmitMethod = "admit";
inline constexpr std::string_view kAuthenticateMethod = "authenticate";
inline constexpr std::string_view kIdempotencyKeyHeader = "idempotency-key";
inline constexpr std::string_view kClientRequestIdHeader = "x-client-request-id";
using respond::kEventStreamContentType;
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kAliasRevisionChangedFailure = "the alias revision changed during keyed admission";
// The idle timeout when the committed rung lies outside the route.
inline constexpr rt::Duration kOutOfRouteIdleTimeout = std::chrono::seconds(60);
inline constexpr double kInputTokensPerBodyByte = 0.25;

// 400 "invalid_json" for a body that is not UTF-8.
errors::PublicError invalid_body_error();
// 500 "internal_error": the control plane asked for the request to be served elsewhere.
errors::PublicError escalation_error();
// 409 "idempotency_replay_unavailable" with param "Idempotency-Key".
errors::PublicError alias_revision_error();

// How one route differs in the shared sequence.
struct Surface {
    // The "surface" member of the claim_scope and admit arguments, when the route names one.
    std::optional<std::string_view> name;
    // Reads idempotency-key and x-client-request-id and runs the replay store's steps.
    bool keyed = true;
    // Refuses an admission whose rungs would lose the Chat client's token probabilities.
    bool chat_probabilities = false;
    // The caller's key.
    std::expected<std::string, errors::PublicError> (*api_key)(const http::Headers& headers) = nullptr;
    // The answer of an error the route builds itself.
    http::Response (*error_response)(const errors::PublicError& error) = nullptr;
    // Members the route adds to the admit argument after "surface" (unkeyed routes only).
    void (*admit_members)(encode::ObjectText& argument, const http::Headers& headers) = nullptr;
    // The answer to an admit reply that is JSON but not an admission; none: the gateway's own
    // (`admission::wire_drift_response`).
    boost::asio::awaitable<http::Response> (*wire_drift)(rt::Instant start, server::AppState state,
                                                         boost::json::value reply) = nullptr;
};

// The Chat Completions and Responses form: the Bearer key, the OpenAI error shape.
Surface openai_surface(std::optional<std::string_view> name, bool chat_probabilities);

// An admitted request holding its permit: everything the delivery steps own.
struct Admitted {
    rt::Instant start{};
    rt::Instant deadline{};
    std::string raw_key;
    std::string body;
    std::optional<std::string> client_request_id;
    std::optional<replay::OwnerLease> lease;
    admission::Admission admission;
    std::optional<settlement::AttemptGuard> guard;  // set once admitted
    rt::Permit permit;
};

// Either the admitted request or the answer that ended the sequence (never wrapped for capture).
using AdmitResult = std::expected<std::unique_ptr<Admitted>, http::Response>;

// Activity, key, authenticate, body, UTF-8, idempotency, admit, guard, alias-revision check and
// permit. The request must outlive the wait (the handler awaits it in place).
boost::asio::awaitable<AdmitResult> admit(TextRouteState state, http::Request& request, Surface surface);

// The admit argument, keys in their fixed order; `claimed_guardrail_revision` only for a
// request holding an owner lease.
struct AdmitArgument {
    std::string_view raw_key;
    std::string_view body;
    std::optional<std::string_view> idempotency_key;
    std::optional<std::string_view> client_request_id;
    std::optional<std::string> client_ip;
    std::optional<std::string> capture_session_id;
    bool owns_key = false;
    std::optional<std::string_view> claimed_guardrail_revision;
};
std::string admit_argument(const Surface& surface, const AdmitArgument& argument, const http::Headers& headers);
std::string claim_scope_argument(const Surface& surface, std::string_view raw_key, std::string_view body,
                                 std::string_view idempotency_key, std::optional<std::string_view> client_request_id);

// The route's settings of the attempt context.
struct AttemptSettings {
    bool chat_surface = true;
    // The pre-commit output inspection builds its hosted-tool prelude in the Responses shape.
    bool responses_prelude = false;
    std::optional<std::string> remember_text;
};

// The attempt context of an admitted request. It refers into `admitted`, which must outlive it.
waterfall::AttemptContext attempt_context(const TextRouteState& state, const Admitted& admitted,
                                          const AttemptSettings& settings);

// The guarded attempt, the tool-search bookkeeping, and capture's checkpoint and observation.
boost::asio::awaitable<waterfall::LadderResult> acquire_attempt(TextRouteState state, Admitted& admitted,
                                                                AttemptSettings settings);

// The committed attempt's search calls will never be answered: the client is told.
void disclose_dropped_search(admission::Admission& admission, const waterfall::CommittedAttempt& committed);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t unix_now();

// The committed rung's idle timeout: at least 1 ms; 60 s outside the route.
rt::Duration idle_timeout(const admission::Admission& admission, std::uint64_t depth);

struct ReasoningFlags {
    bool pass_route_reasoning = false;  // the rung's reasoning_output_exposed
    bool display_reasoning = false;     // no output guarding and the rung does not hide reasoning
};
ReasoningFlags reasoning_flags(const admission::Admission& admission, std::uint64_t depth);

// Output guardrail "off" and no output plan.
bool unguarded(const admission::Admission& admission);

enum class Delivery : std::uint8_t {
    stream,   // an incremental stream fed by a task
    collect,  // collected without the buffered guardrail
    guarded,  // collected, then inspected by the buffered guardrail
};
Delivery delivery_mode(const admission::Admission& admission, std::uint64_t depth);

// The served headers sorted by name, then value (the form stored for replay).
admission::HeaderList sorted_headers(admission::HeaderList headers);

// 200 "text/event-stream; charset=utf-8" with the served headers in their order (invalid ones
// left out) and the streamed body.
http::Response stream_head(const admission::HeaderList& served, std::unique_ptr<http::BodyStream> body);

// A keyed answer's record, or the answer itself: the record is published through the lease and
// the client gets it as stored; unkeyed, the body goes out with the served headers.
boost::asio::awaitable<http::Response> publish_or_answer(std::optional<replay::OwnerLease>& lease,
                                                         std::string_view content_type,
                                                         const admission::HeaderList& served, std::string body);

// Copies the relay's first-output time into the guard when the guard has none.
void take_first_token(settlement::AttemptGuard& guard, const waterfall::CommittedAttempt& committed);

}  // namespace qvn::text_route
