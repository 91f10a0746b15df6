// The steps a model route takes before it serves, each on its own so that every route family
// runs them in its own order: the arrival (activity and the request's clock), the key and the
// control plane's "authenticate" (always before the body is read), the idempotency claim, the
// "admit" call, the attempt guard and the permit. The body rules are in `body_rule`.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "failures/errors.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"
#include "json/reader.hpp"
#include "replay/replay.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::route_steps {

inline constexpr std::string_view kAuthenticateMethod = "authenticate";
using replay::kClaimScopeMethod;
using admission::kAdmitMethod;

// A route's reader of the caller's key from the headers.
using KeyReader = std::expected<std::string, errors::PublicError> (*)(const http::Headers& headers);
// A route's answer of an error, in its wire shape.
using ErrorAnswer = http::Response (*)(const errors::PublicError& error);

// 500 "internal_error": the control plane asked for the request to be served elsewhere.
errors::PublicError escalation_error();

// When the request arrived and when it must be done.
struct Arrival {
    rt::Instant start{};
    rt::Instant deadline{};
};
// Counts the request as model-serving activity and starts its clock: the deadline is the
// server's request timeout away.
Arrival arrive(const server::AppState& app);

// The argument of "authenticate": {"raw_key"}.
std::string authenticate_argument(std::string_view key);

// The caller's key, authenticated with {"raw_key"} (the reply is not read); the key reader's
// refusal or the call's is the error. The body is read only after this succeeds.
boost::asio::awaitable<std::expected<std::string, errors::PublicError>> authenticate(const server::AppState& app,
                                                                                     const http::Headers& headers,
                                                                                     KeyReader read_key);

// The answer to a body refused before its key was authenticated (one that came with the head):
// "authenticate" first, so that a refused key is answered before a refused body, as when the
// body waits for the key.
boost::asio::awaitable<errors::PublicError> refused_body(const server::AppState& app, const http::Headers& headers,
                                                         KeyReader read_key, errors::PublicError body_error);

// Whether a control-plane reply asks for the request to be served elsewhere (an "escalate"
// member, any value); its escalation counter is raised when it does.
bool escalated(const boost::json::value& reply);

// The owner lease of a keyed request, or the answer that ends it: "claim_scope" with the
// argument, then the replay store's claim; a stored answer is replayed as it was kept, a
// running one is joined and its answer replayed.
using ClaimResult = std::expected<replay::OwnerLease, http::Response>;
boost::asio::awaitable<ClaimResult> claim_key(const server::AppState& app, replay::ReplayStore& store,
                                              std::string argument, ErrorAnswer error_answer);

// What a call of an admission method gave, read as JSON once: under the route's read options
// when it has them (`strict` tells whether the text passed them; one they refuse is still told
// apart from one that is not JSON at all), else leniently (a repeated key keeps its last value).
struct AdmissionReply {
    boost::json::value reply;
    bool strict = false;
};
// Why a reply of an admission method is refused; `give_up_key` when a held key is given up
// with it (an unreadable reply leaves that to the lease's release).
struct ReplyRefusal {
    errors::PublicError error;
    bool give_up_key = false;
};
// The reply of an admission method read as `call_admission` reads it.
std::expected<AdmissionReply, ReplyRefusal> read_admission_reply(std::string_view method, const std::string& reply,
                                                                 const json::ReadOptions* options);
// The call of an admission method (an admission granted after the client left is abandoned by
// the orphan action), its reply read, an "escalate" reply refused. A held key is given up on
// every error but an unreadable reply (the lease's release gives it up in the background).
boost::asio::awaitable<std::expected<AdmissionReply, errors::PublicError>> call_admission(
    const server::AppState& app, std::string method, std::string argument, std::optional<replay::OwnerLease>& lease,
    const json::ReadOptions* options);

// What an admit call gave: the reply read as JSON, and the admission read from it unless it is
// not one (the route then answers the reply as wire drift). The admission is held apart: nearly
// a kilobyte, it would otherwise sit in the frame of every coroutine the reply passes through.
struct AdmitReply {
    boost::json::value reply;
    std::unique_ptr<admission::Admission> admission;
};
// The admit call with the method (an admission granted after the client left is abandoned by
// the orphan action): its reply read once under the admission record's repeated-key rule, an
// "escalate" reply refused. A held key is given up on every error but an unreadable reply (the
// lease's release gives it up in the background).
boost::asio::awaitable<std::expected<AdmitReply, errors::PublicError>> call_admit(
    const server::AppState& app, std::string method, std::string argument,
    std::optional<replay::OwnerLease>& lease);

// For a request that holds no key to claim and whose body has arrived whole: "authenticate"
// with the key, then the admission method in the same bridge job, that one only once
// authenticate answered (the key's refusal is then the error, and the host never sees the
// admission call). The reply is read as call_admission reads it. Saves the caller's wake-up
// between the two calls.
boost::asio::awaitable<std::expected<AdmissionReply, errors::PublicError>> authenticate_and_call_admission(
    const server::AppState& app, std::string_view key, std::string method, std::string argument,
    const json::ReadOptions* options);
// The same with "admit", its reply read as call_admit reads it.
boost::asio::awaitable<std::expected<AdmitReply, errors::PublicError>> authenticate_and_admit(
    const server::AppState& app, std::string_view key, std::string argument);

// The admitted request's guard, counted as served and active; its released work runs on the
// handler's executor.
settlement::AttemptGuard open_guard(boost::asio::any_io_executor executor, const server::AppState& app,
                                    std::string request_id, rt::Instant start);
// The same, with the admission's web-search requests.
settlement::AttemptGuard open_guard(boost::asio::any_io_executor executor, const server::AppState& app,
                                    const admission::Admission& admission, rt::Instant start);

}  // namespace qvn::route_steps
