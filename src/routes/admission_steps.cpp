/*
 * Takes a model request from its arrival to an open attempt guard by calling the control plane
 * over the bridge, and turns a failed call or unusable reply into the error to answer. The claim
 * and admission replies follow the same path: parsed, checked for an escalation, and only then
 * read as a key or an admission. The lease won by the claim is passed by reference into the
 * admission call, which gives it up on most failures. A request without a key can send
 * authenticate and the admission as one bridge job instead. A departed client surfaces as an
 * exception, not as an error value.
 */
#include "routes/admission_steps.hpp"

#include "admission/permit.hpp"
#include "bridge/metrics.hpp"
#include "json/arena.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/respond.hpp"
#include "json/fault.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <utility>
#include <variant>

namespace qvn::route_steps {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEscalationMessage =
    "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.";
constexpr std::string_view kEscalateKey = "escalate";

// Under `decide`, a repeated key is judged by the admission's own predicate. Both admit paths take
// their options from here, so they judge a reply alike.
json::ReadOptions admission_read_options() {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::decide;
    options.refuse_repeated = admission::refuses_repeated_key;
    return options;
}

// A request whose client already left (its stream reset, its handler cancelled before it got
// this far) costs no host call: it ends here as a cancelled wait would.
asio::awaitable<void> throw_if_client_gone() {
    auto state = co_await asio::this_coro::cancellation_state;
    // Every cancellation type counts. The throw bypasses the callers' std::expected error paths,
    // so no error answer is built for a client that is gone.
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// Used for a stored answer and for a joined one, so a duplicate request gets the same status,
// headers and body either way.
http::Response cached(const replay::CachedResponse& stored) {
    return respond::cached_response(stored.status, stored.content_type, stored.headers, stored.body);
}

}  // namespace

// The text is fixed: the control plane's own reason goes to the escalation counter's class and is
// not shown to the client.
errors::PublicError escalation_error() {
    return errors::PublicError::make(500, "internal_error", kEscalationMessage, "api_error");
}

Arrival arrive(const server::AppState& app) {
    // Relaxed is enough, as the count orders no other memory.
    app.activity->fetch_add(1, std::memory_order_relaxed);
    Arrival arrival;
    arrival.start = rt::Clock::now();
    // Counted from the start stored above, not from a second clock reading, so both times rest on
    // one instant.
    arrival.deadline = rt::deadline_after(app.request_timeout, arrival.start);
    return arrival;
}

std::string authenticate_argument(std::string_view key) {
    encode::ObjectText argument;
    argument.string("raw_key", key);
    return std::move(argument).take();
}

asio::awaitable<std::expected<std::string, errors::PublicError>> authenticate(const server::AppState& app,
                                                                              const http::Headers& headers,
                                                                              KeyReader read_key) {
    auto key = read_key(headers);
    // A key the reader refuses ends here, before any bridge call is spent on it.
    if (!key) co_return std::unexpected(std::move(key.error()));
    co_await throw_if_client_gone();
    // The argument is built from the key while it is still owned here; the key is moved out only
    // once the call has succeeded.
    auto authenticated = co_await app.bridge->call(std::string(kAuthenticateMethod), authenticate_argument(*key));
    if (!authenticated) co_return std::unexpected(std::move(authenticated.error()));
    co_return std::move(*key);
}

asio::awaitable<errors::PublicError> refused_body(const server::AppState& app, const http::Headers& headers,
                                                  KeyReader read_key, errors::PublicError body_error) {
    auto authenticated = co_await authenticate(app, headers, read_key);
    if (!authenticated) co_return std::move(authenticated.error());
    co_return body_error;
}

// An "escalate" member (any value): the request belongs to another serving path. The reason is
// its text, or empty for any other value; one escalation counter of its class is raised.
bool escalated(const boost::json::value& reply) {
    // A reply that is not an object is no escalation; judging its shape is left to whoever reads
    // it next.
    if (!reply.is_object()) return false;
    const auto* reason = reply.get_object().if_contains(kEscalateKey);
    if (!reason) return false;
    std::string_view text = reason->is_string() ? std::string_view(reason->get_string()) : std::string_view();
    // For {"escalate":true} the text is empty, so the class of the empty text is counted and the
    // request still escalates. Each call counts again, so pass a reply through here once.
    metrics::METRICS.escalated[metrics::classify_escalation(text)].fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Only the owner outcome is a success. A stored or joined answer comes back on the error side as a
// finished response, so the caller can send whatever is on that side as it is.
asio::awaitable<ClaimResult> claim_key(const server::AppState& app, replay::ReplayStore& store, std::string argument,
                                       ErrorAnswer error_answer) {
    auto reply = co_await app.bridge->call(std::string(kClaimScopeMethod), std::move(argument));
    if (!reply) co_return std::unexpected(error_answer(reply.error()));
    auto parsed = json::parse_lenient_in_arena(*reply);
    if (!parsed) {
        // The parser's message goes into the refused-reply record; the client gets only the
        // generic internal error.
        json::write_refused_reply(kClaimScopeMethod, json::unreadable(std::move(parsed.error().message)));
        co_return std::unexpected(error_answer(errors::PublicError::internal()));
    }
    // Tested before the key is read: an escalating reply without a key would otherwise end as an
    // internal error and go uncounted.
    if (escalated(*parsed)) co_return std::unexpected(error_answer(escalation_error()));
    auto key = replay::read_replay_key(*parsed);
    if (!key) co_return std::unexpected(error_answer(errors::PublicError::internal()));

    auto claim = co_await store.claim(std::move(*key));
    if (!claim) co_return std::unexpected(error_answer(claim.error()));
    if (auto* replayed = std::get_if<replay::Claim::Replay>(&claim->outcome))
        co_return std::unexpected(cached(*replayed->response));
    if (auto* join = std::get_if<replay::Claim::Join>(&claim->outcome)) {
        // Waits for the running request's outcome. If that fails, this request answers the failure
        // too and does not take over the key.
        auto joined = co_await std::move(join->joiner).result();
        if (!joined) co_return std::unexpected(error_answer(joined.error()));
        co_return std::unexpected(cached(**joined));
    }
    // Replay and join have returned by now, so the owner is what remains; std::get would throw on
    // any other alternative.
    co_return std::move(std::get<replay::Claim::Owner>(claim->outcome).lease);
}

// Suppose the options refuse the repeated key in {"a":1,"a":2}: the first read fails, the lenient
// one gives a = 2, and `strict` stays false. The cut-off text {"a": fails both reads and is
// refused as unreadable. With null options `strict` is false even for a faultless reply.
std::expected<AdmissionReply, ReplyRefusal> read_admission_reply(std::string_view method, const std::string& reply,
                                                                 const json::ReadOptions* options) {
    bool strict = false;
    std::optional<boost::json::value> value;
    if (options) {
        if (auto parsed = json::parse_in_arena(reply, *options)) {
            value.emplace(std::move(*parsed));
            strict = true;
        }
    }
    if (!value) {
        auto lenient = json::parse_lenient_in_arena(reply);
        if (!lenient) {
            json::write_refused_reply(method, json::unreadable(std::move(lenient.error().message)));
            // The lease is released with the handler's state, which gives its key up in the background.
            return std::unexpected(ReplyRefusal{errors::PublicError::internal(), false});
        }
        value.emplace(std::move(*lenient));
    }
    // Checked after either read, so a reply that failed the strict rule can still escalate.
    if (escalated(*value)) return std::unexpected(ReplyRefusal{escalation_error(), true});
    // Moved in by construction: a move assignment would copy the tree out of its arena.
    return AdmissionReply{std::move(*value), strict};
}

asio::awaitable<std::expected<AdmissionReply, errors::PublicError>> call_admission(
    const server::AppState& app, std::string method, std::string argument, std::optional<replay::OwnerLease>& lease,
    const json::ReadOptions* options) {
    auto executor = co_await asio::this_coro::executor;
    // The method is copied, not moved, because reading the reply below still needs its name.
    auto reply = co_await app.bridge->call(method, std::move(argument),
                                           settlement::orphaned_admission(executor, app.bridge, app.in_flight));
    if (!reply) {
        // Awaited before the error is returned, so the give-up has run by the time the route
        // answers.
        co_await replay::abandon_held(lease);
        co_return std::unexpected(std::move(reply.error()));
    }
    auto read = read_admission_reply(method, *reply, options);
    if (!read) {
        // True for an escalation, false for an unreadable reply, whose lease stays with the
        // caller.
        if (read.error().give_up_key) co_await replay::abandon_held(lease);
        co_return std::unexpected(std::move(read.error().error));
    }
    co_return std::move(*read);
}

namespace {

// The admission read from a strict reply. A plain function: the admission read is kept out of
// the coroutine's frame.
AdmitReply admit_reply(AdmissionReply called) {
    // Stays null in two cases: the reply failed the strict read, or it is no valid admission.
    // Callers must test it before use; the reply is handed on in both.
    std::unique_ptr<admission::Admission> admission;
    // A leniently read reply is not tried, since a repeated key in it has already been settled
    // silently.
    if (called.strict) {
        auto read = admission::read_admission(called.reply);
        if (read) admission = std::make_unique<admission::Admission>(std::move(*read));
    }
    return AdmitReply{std::move(called.reply), std::move(admission)};
}

}  // namespace

asio::awaitable<std::expected<AdmissionReply, errors::PublicError>> authenticate_and_call_admission(
    const server::AppState& app, std::string_view key, std::string method, std::string argument,
    const json::ReadOptions* options) {
    co_await throw_if_client_gone();
    auto executor = co_await asio::this_coro::executor;
    // Named, not temporaries of the awaited call: g++ 12 may relocate those bitwise, which breaks
    // strings held in place.
    bridge::Call lead{std::string(kAuthenticateMethod), authenticate_argument(key)};
    bridge::Orphan orphan = settlement::orphaned_admission(executor, app.bridge, app.in_flight);
    auto joint = co_await app.bridge->call_if_answered(std::move(lead), method, std::move(argument), std::move(orphan));
    // The lead's error comes first: when authenticate fails, the admission was not sent and has no
    // answer to look at.
    if (!joint.lead) co_return std::unexpected(std::move(joint.lead.error()));
    if (!joint.answer) co_return std::unexpected(std::move(joint.answer.error()));
    auto read = read_admission_reply(method, *joint.answer, options);
    // `give_up_key` is ignored here because this path holds no lease.
    if (!read) co_return std::unexpected(std::move(read.error().error));
    co_return std::move(*read);
}

asio::awaitable<std::expected<AdmitReply, errors::PublicError>> authenticate_and_admit(
    const server::AppState& app, std::string_view key, std::string argument) {
    // One read under the admission's repeated-key rule, as call_admit's.
    const json::ReadOptions options = admission_read_options();
    std::string method(kAdmitMethod);
    // The call receives only a pointer to the options and a view of the key. The options live in
    // this frame until the await ends; the key's owner must outlive it as well.
    auto calling = authenticate_and_call_admission(app, key, std::move(method), std::move(argument), &options);
    auto called = co_await std::move(calling);
    if (!called) co_return std::unexpected(std::move(called.error()));
    co_return admit_reply(std::move(*called));
}

asio::awaitable<std::expected<AdmitReply, errors::PublicError>> call_admit(const server::AppState& app,
                                                                           std::string method,
                                                                           std::string argument,
                                                                           std::optional<replay::OwnerLease>& lease) {
    // One read under the admission's repeated-key rule.
    const json::ReadOptions options = admission_read_options();
    auto called = co_await call_admission(app, std::move(method), std::move(argument), lease, &options);
    if (!called) co_return std::unexpected(std::move(called.error()));
    // A null admission is still a success here, and the lease is still held, so the caller has to
    // deal with both.
    co_return admit_reply(std::move(*called));
}

settlement::AttemptGuard open_guard(boost::asio::any_io_executor executor, const server::AppState& app,
                                    std::string request_id, rt::Instant start) {
    return admission::new_guard(std::move(executor), app.bridge, app.in_flight, std::move(request_id), start);
}

settlement::AttemptGuard open_guard(boost::asio::any_io_executor executor, const server::AppState& app,
                                    const admission::Admission& admission, rt::Instant start) {
    // The request id is copied, which leaves the admission whole for the caller.
    settlement::AttemptGuard guard = open_guard(std::move(executor), app, admission.request_id, start);
    // An admission without web search sets the count to 0.
    guard.web_search_requests() = admission.web_search ? admission.web_search->requests : 0;
    return guard;
}

}  // namespace qvn::route_steps
