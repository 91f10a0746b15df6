// The admission of every text route (Chat Completions, Responses, Messages), composed of the
// shared steps in their fixed order: arrival, key and authentication, the text JSON body,
// idempotency, the admit call, the guard, the alias-revision check and the permit.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "failures/errors.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/writer.hpp"
#include "replay/replay.hpp"
#include "routes/admission_steps.hpp"
#include "routes/body_rule.hpp"
#include "routes/route_state.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "server/respond.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::text_route {

inline constexpr std::string_view kIdempotencyKeyHeader = "idempotency-key";
inline constexpr std::string_view kClientRequestIdHeader = "x-client-request-id";
using respond::kEventStreamContentType;
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kAliasRevisionChangedFailure = "the alias revision changed during keyed admission";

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
    route_steps::KeyReader api_key = nullptr;
    // The answer of an error the route builds itself.
    route_steps::ErrorAnswer error_response = nullptr;
    // What is read of the body, once the caller is authenticated.
    route_steps::BodyRule body = route_steps::kTextJsonBody;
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

// The whole sequence. The state and the request must outlive the wait (the handler awaits it in
// place).
boost::asio::awaitable<AdmitResult> admit(const TextRouteState& state, http::Request& request, Surface surface);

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

}  // namespace qvn::text_route
