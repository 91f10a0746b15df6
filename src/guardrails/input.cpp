/*
 * Turns replies to the input status call into one result per gate. InputGate::wait lets a single
 * waiter at a time past a one-permit semaphore; that waiter's poll_run alternates a bridge call, a
 * strict read of the reply and a growing pause until the action is final or time runs out. A run
 * that ends without a usable answer yields inspection_unavailable, which is stored like a real
 * decision, so later waiters get it without polling again. The mutex guards just the stored value
 * and is not held across a suspension.
 */
#include "guardrails/input.hpp"

#include "json/fault.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/race.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

namespace qvn::guardrails::input {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCaptureUnavailable = "capture_unavailable";

constexpr std::string_view kActionPending = "pending";
constexpr std::string_view kActionAllow = "allow";
constexpr std::string_view kActionClosed = "closed";
constexpr std::string_view kActionError = "error";

constexpr std::string_view kActionKey = "action";
constexpr std::string_view kFailureKey = "failure";
constexpr std::string_view kSafeDetailsKey = "safe_details";
constexpr std::string_view kCodeKey = "code";
constexpr std::string_view kRequestIdKey = "request_id";
constexpr std::string_view kUnknownAction = "not one of pending, allow, closed, error";

// A null code reads as no code, while any other string than the one known name is refused with a
// fixed text that does not repeat the value sent.
std::expected<std::optional<InputFailureCode>, std::string> read_code(const json::Value& value) {
    if (value.is_null()) return std::optional<InputFailureCode>{};
    if (!value.is_string()) return std::unexpected(json::invalid_type(kCodeKey, "a string", value));
    if (std::string_view(value.get_string()) != kCaptureUnavailable)
        return std::unexpected(std::string("unknown `code`, expected `capture_unavailable`"));
    return std::optional<InputFailureCode>(InputFailureCode::capture_unavailable);
}

// `safe_details`: null (none), an object whose `code` is read, or the array [code].
std::expected<std::optional<InputFailureDetails>, std::string> read_details(const json::Value& value) {
    if (value.is_null()) return std::optional<InputFailureDetails>{};
    const json::Value* code = nullptr;
    if (value.is_object()) {
        code = json::find(value.get_object(), kCodeKey);
    } else if (value.is_array()) {
        const auto& array = value.get_array();
        // The array form has to carry its one element: [null] gives details without a code, [] is
        // refused.
        if (array.size() != 1)
            return std::unexpected("invalid length " + std::to_string(array.size()) +
                                   " for `safe_details`, expected 1 element");
        code = &array[0];
    } else {
        return std::unexpected(json::invalid_type(kSafeDetailsKey, "an object", value));
    }
    // From here the details exist even when no code was found, so {} gives details with an empty
    // code, whereas null above gives no details.
    InputFailureDetails details;
    if (code) {
        auto read = read_code(*code);
        if (!read) return std::unexpected(read.error());
        details.code = *read;
    }
    return std::optional<InputFailureDetails>(details);
}

// `failure`: null (none) or one object holding the failure's keys beside `safe_details`.
std::expected<std::optional<InputFailure>, std::string> read_input_failure(const json::Value& value) {
    if (value.is_null()) return std::optional<InputFailure>{};
    if (!value.is_object()) return std::unexpected(json::invalid_type(kFailureKey, "an object", value));
    // The failure's own keys and `safe_details` sit in the same object, so this one value is read
    // twice: here for the failure, below for the details.
    auto failure = errors::read_required_failure(value);
    if (!failure) return std::unexpected(failure.error());
    InputFailure out{std::move(*failure), std::nullopt};
    if (const auto* details = json::find(value.get_object(), kSafeDetailsKey)) {
        auto read = read_details(*details);
        if (!read) return std::unexpected(read.error());
        out.safe_details = *read;
    }
    return std::optional<InputFailure>(std::move(out));
}

// Shared by the object and array forms. A null pointer means the key was absent and a JSON null
// means no failure; both leave the field empty. The action is only checked to be a string here,
// and poll_run decides whether it is known.
std::expected<Decision, json::Fault> read_fields(const json::Value& action, const json::Value* failure) {
    if (!action.is_string()) return std::unexpected(json::fault_of(json::invalid_type(kActionKey, "a string", action)));
    Decision decision{std::string(action.get_string()), std::nullopt};
    if (failure) {
        auto read = read_input_failure(*failure);
        if (!read) return std::unexpected(json::fault_in(kFailureKey, std::move(read.error())));
        decision.failure = std::move(*read);
    }
    return decision;
}

bool known_action(std::string_view action) {
    return action == kActionPending || action == kActionAllow || action == kActionClosed || action == kActionError;
}

// Going through the JSON writer escapes the id, so a quote inside it cannot break the argument.
// For the id r1 the result is {"request_id":"r1"}.
std::string status_argument(const std::string& request_id) {
    boost::json::object argument;
    argument[kRequestIdKey] = request_id;
    return encode::compact_json(argument);
}

// One poll, limited to the time left before the deadline. Nothing when the limit expires first
// (the call then runs on in the bridge and its answer is dropped) or the bridge fails. With no
// time left at all the call is still made, but never waited for.
asio::awaitable<std::optional<std::string>> poll_once(std::shared_ptr<bridge::Bridge> bridge, std::string argument,
                                                      rt::Instant deadline) {
    // Sampled before the call, so that with an expired deadline the answer is dropped below even
    // if one is delivered.
    const bool time_left = rt::remaining(deadline) > rt::Duration::zero();
    auto call = bridge->call(std::string(kInputStatusMethod), std::move(argument));
    auto answer = co_await rt::with_deadline(std::move(call), deadline);
    // The outer layer is empty when the deadline won, the inner one when the bridge failed; the
    // outer has to be tested first because the inner is reached through it.
    if (!time_left || !answer || !answer->has_value()) co_return std::nullopt;
    co_return std::move(**answer);
}

// One polling run, from the first call with the pause at its start.
asio::awaitable<GateResult> poll_run(std::string request_id, rt::Instant deadline,
                                     std::shared_ptr<bridge::Bridge> bridge) {
    if (!bridge) co_return inspection_unavailable();
    const std::string argument = status_argument(request_id);
    rt::Duration pause = kFirstPollPause;
    // Each turn either ends the run or sleeps and polls again, and only `pending` gets as far as
    // the sleep. An unreadable reply or an unknown action is logged and ends the run at once
    // instead of being retried.
    for (;;) {
        auto answer = co_await poll_once(bridge, argument, deadline);
        if (!answer) co_return inspection_unavailable();
        auto decision = read_decision_located(*answer);
        if (!decision) {
            json::write_refused_reply(kInputStatusMethod, decision.error());
            co_return inspection_unavailable();
        }
        const std::string& action = decision->action;
        if (!known_action(action)) {
            json::write_refused_reply(kInputStatusMethod, json::fault_at(kActionKey, kUnknownAction));
            co_return inspection_unavailable();
        }
        if (action == kActionAllow) co_return InputDecision::allow;
        if (action == kActionClosed) co_return InputDecision::closed;
        if (action == kActionError) {
            // A failure sent with `error` is passed on whole, details included; without one the
            // generic unavailable failure stands in.
            if (decision->failure) co_return std::move(*decision->failure);
            co_return inspection_unavailable();
        }
        // One clock reading serves both the time left and the wake-up time, so the sleep cannot be
        // computed from two different instants.
        const auto now = rt::Clock::now();
        const auto left = rt::remaining(deadline, now);
        if (left == rt::Duration::zero()) co_return inspection_unavailable();
        // The sleep is cut to the time left: with a pause of 8 ms and 3 ms left it lasts 3 ms. The
        // next poll_once then finds no time left and the run ends as unavailable.
        co_await rt::sleep_until(rt::deadline_after(std::min(pause, left), now));
        pause = next_poll_pause(pause);
    }
}

}  // namespace

InputFailure inspection_unavailable() {
    return InputFailure{errors::Failure::make(errors::FailureClass::unavailable, std::string(kInspectionUnavailableMessage)),
                        std::nullopt};
}

std::string_view input_failure_code_name(InputFailureCode code) {
    switch (code) {
        case InputFailureCode::capture_unavailable: return kCaptureUnavailable;
    }
    return kCaptureUnavailable;
}

// An absent `action` is reported as a missing field, while a null one is reported by read_fields
// as a wrong type.
std::expected<Decision, json::Fault> read_decision_located(std::string_view text) {
    // The strict reader refuses any key given twice (`action`, `failure` and `safe_details`
    // among them) and any text after the value.
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(json::unreadable(std::move(parsed.error().message)));
    if (parsed->is_object()) {
        const auto& object = parsed->get_object();
        const auto* action = json::find(object, kActionKey);
        if (!action) return std::unexpected(json::fault_of(json::missing_field(kActionKey)));
        return read_fields(*action, json::find(object, kFailureKey));
    }
    if (parsed->is_array()) {
        const auto& array = parsed->get_array();
        // Both elements are needed, so ["pending", null] is accepted and ["pending"] is refused.
        if (array.size() != 2)
            return std::unexpected(
                json::fault_of("invalid length " + std::to_string(array.size()) + ", expected 2 elements"));
        return read_fields(array[0], &array[1]);
    }
    return std::unexpected(json::fault_of(std::string("invalid type: expected a decision object, found ") +
                                          std::string(json::type_name(*parsed))));
}

std::expected<Decision, std::string> read_decision(std::string_view text) {
    auto decision = read_decision_located(text);
    if (!decision) return std::unexpected(std::move(decision.error().text));
    return std::move(*decision);
}

// The addition saturates, so a huge pause cannot overflow before the cap applies. From 1 ms the
// sequence is 2, 4, 8, then 10 instead of 16, and 10 from there on.
rt::Duration next_poll_pause(rt::Duration pause) {
    return std::min(rt::saturating_add(pause, pause), kMaxPollPause);
}

InputGate::InputGate(std::string request_id, rt::Instant deadline)
    : request_id_(std::move(request_id)), deadline_(deadline), deciding_(rt::Semaphore::create(1)) {}

const std::string& InputGate::request_id() const { return request_id_; }

rt::Instant InputGate::deadline() const { return deadline_; }

std::optional<GateResult> InputGate::decided() const {
    std::lock_guard lock(mutex_);
    return decision_;
}

// The gate is taken as a shared pointer by value, so the coroutine keeps it alive while suspended
// even if the other owners let go.
asio::awaitable<GateResult> InputGate::wait(std::shared_ptr<InputGate> gate, std::shared_ptr<bridge::Bridge> bridge) {
    if (!gate) co_return inspection_unavailable();
    if (auto decision = gate->decided()) co_return std::move(*decision);
    // Waiters queue for the deciding slot; the holder's permit returns when it has stored the
    // value or when its coroutine is cancelled or destroyed mid-run, and the next in line then
    // finds the value or starts a run of its own.
    rt::Permit slot = co_await gate->deciding_->acquire();
    // This second look is needed because the decision may have been stored while this waiter
    // queued; without it every queued waiter would start its own polling run.
    if (auto decision = gate->decided()) co_return std::move(*decision);
    GateResult result = co_await poll_run(gate->request_id_, gate->deadline_, std::move(bridge));
    {
        // Stored while the slot is still held, so the next waiter admitted finds the value in its
        // second look.
        std::lock_guard lock(gate->mutex_);
        gate->decision_ = result;
    }
    co_return result;
}

}  // namespace qvn::guardrails::input
