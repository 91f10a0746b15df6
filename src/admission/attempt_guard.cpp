#include "admission/attempt_guard.hpp"

#include "admission/admission.hpp"
#include "admission/settlement.hpp"
#include "admission/start_response.hpp"
#include "base/utf8.hpp"
#include "bridge/metrics.hpp"
#include "guardrails/input.hpp"
#include "json/diag.hpp"
#include "server/respond.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

namespace qvn::settlement {

namespace asio = boost::asio;

namespace {

// A start_attempt call whose caller may leave before its answer: shared by the guard and the
// call's orphan action, it joins the two halves of the request's end (the guard's decision and
// the host's answer) so that whichever comes second closes the request, once.
class StartCall {
public:
    enum class Answer : unsigned char { unknown, granted, ended_by_host, none };
    struct Known {
        Answer answer = Answer::unknown;
        std::optional<std::string> attempt_id;
    };

    StartCall(rt::Spawner spawner, std::weak_ptr<bridge::Bridge> bridge, std::shared_ptr<rt::TaskCounter> in_flight,
              std::string request_id)
        : spawner_(std::move(spawner)),
          bridge_(std::move(bridge)),
          in_flight_(std::move(in_flight)),
          request_id_(std::move(request_id)) {}

    // The orphan action's: the host answered a caller that had gone.
    void answered(const bridge::Answer& answer) noexcept;
    // The orphan can no longer run (the call was withdrawn, or dropped unanswered).
    void dropped() noexcept;
    // The caller took the answer itself: nothing here acts any more.
    void taken() {
        std::lock_guard lock(mutex_);
        taken_ = true;
    }
    // The guard ends the request with `failure`: the answer when it is known (the guard closes),
    // else nothing, and the close is left to the answer.
    std::optional<Known> end(errors::Failure failure) {
        std::lock_guard lock(mutex_);
        if (known_.answer != Answer::unknown) return known_;
        deferred_ = std::move(failure);
        return std::nullopt;
    }

private:
    // Under the lock: records the answer; the deferred close, when the guard already ended.
    std::optional<errors::Failure> settle_locked(Known known) {
        if (taken_ || known_.answer != Answer::unknown) return std::nullopt;
        known_ = std::move(known);
        return std::exchange(deferred_, std::nullopt);
    }
    void close(errors::Failure failure) noexcept;

    std::mutex mutex_;
    Known known_;
    bool taken_ = false;
    std::optional<errors::Failure> deferred_;
    rt::Spawner spawner_;
    std::weak_ptr<bridge::Bridge> bridge_;
    std::shared_ptr<rt::TaskCounter> in_flight_;
    std::string request_id_;
};

// Tells the call its orphan is gone once the last copy of the orphan action goes.
struct OrphanGone {
    std::shared_ptr<StartCall> call;
    ~OrphanGone() {
        if (call) call->dropped();
    }
};

}  // namespace

struct AttemptGuard::State {
    std::string request_id;
    std::optional<std::string> attempt_id;
    std::optional<std::string> prepared_settlement;
    // The prepared text ends the request (a finalizing settle).
    bool prepared_final = false;
    std::optional<boost::json::object> rate_limit_headers;
    std::optional<std::string> upstream_provider;
    rt::Instant started;
    std::optional<observation::WallTime> first_token_at;
    std::shared_ptr<bridge::Bridge> bridge;
    std::shared_ptr<rt::TaskCounter> in_flight;
    observation::Observation observation;
    std::shared_ptr<guardrails::input::InputGate> input_gate;
    std::uint32_t web_search_requests = 0;
    std::uint32_t tool_search_requests = 0;
    bool armed = true;
    bool finished = false;
    bool opened = false;
    bool dispatched = false;
    rt::Spawner spawner;
    // A start_attempt call whose caller left before its answer (see StartCall).
    std::shared_ptr<StartCall> start_call;
    // A hosted tool-search round the host is asked for: the request's count once it answered.
    std::optional<rt::oneshot::Receiver<std::uint32_t>> pending_rounds;
};

namespace {

// The guard now speaks for `attempt_id`: what it observed of the previous attempt is dropped.
void begin_attempt(AttemptGuard::State& s, std::optional<std::string> attempt_id) {
    s.attempt_id = std::move(attempt_id);
    s.observation = observation::Observation();
    s.opened = false;
    s.dispatched = false;
    s.first_token_at.reset();
    s.rate_limit_headers.reset();
    s.upstream_provider.reset();
}

// What a guard ending with `failure` does about a start_attempt call its caller left: Proceed
// (no such call, or it granted nothing: the guard closes the request itself), Adopted (it granted
// an attempt, now bound: the guard's close settles it), or Done (the host ended the request, or
// the close is left to the answer still to come).
enum class StartEnd { proceed, adopted, done };
StartEnd end_start_call(AttemptGuard::State& s, const errors::Failure& failure) {
    auto call = std::exchange(s.start_call, nullptr);
    if (!call) return StartEnd::proceed;
    auto known = call->end(failure);
    if (!known) return StartEnd::done;
    if (known->answer == StartCall::Answer::ended_by_host) return StartEnd::done;
    if (known->answer == StartCall::Answer::granted) {
        begin_attempt(s, std::move(known->attempt_id));
        return StartEnd::adopted;
    }
    return StartEnd::proceed;
}

}  // namespace

namespace {

constexpr std::string_view kHandlerCancelled = "handler_cancelled";

struct Message {
    std::string method;
    std::string body;
};

// Messages owed to the control plane. Whatever is still owed when this is destroyed (the task
// was refused because its runtime stopped, or destroyed with the runtime) is given up: counted
// and written, never silently lost.
class Owed {
public:
    explicit Owed(std::vector<Message> messages) : messages_(std::move(messages)) {}
    Owed(Owed&& other) noexcept : messages_(std::move(other.messages_)), next_(other.next_) {
        other.messages_.clear();
        other.next_ = 0;
    }
    Owed& operator=(Owed&&) = delete;
    ~Owed() {
        for (; next_ < messages_.size(); ++next_) give_up(messages_[next_].method, messages_[next_].body);
    }
    bool done() const { return next_ >= messages_.size(); }
    // The last message's text, rewritten before anything was sent.
    void revise_last(std::string body) {
        if (!messages_.empty()) messages_.back().body = std::move(body);
    }
    const Message& current() const { return messages_[next_]; }
    void advance() { ++next_; }

private:
    std::vector<Message> messages_;
    std::size_t next_ = 0;
};

// The background delivery of a released guard: each message in order, every one tried in full
// whatever became of the one before.
asio::awaitable<void> deliver_owed(std::shared_ptr<bridge::Bridge> bridge, Owed owed) {
    while (!owed.done()) {
        std::string method = owed.current().method;
        std::string body = owed.current().body;
        co_await deliver(bridge, std::move(method), std::move(body));
        owed.advance();
    }
}

// An orphan's delivery: the bridge is taken on the runtime, never on the bridge thread that
// started the task (whose release of the last share would join that very thread).
asio::awaitable<void> deliver_orphaned(std::weak_ptr<bridge::Bridge> weak, Owed owed) {
    auto bridge = weak.lock();
    if (!bridge) co_return;  // the server is gone: the Owed gives up what it holds
    co_await deliver_owed(std::move(bridge), std::move(owed));
}

// The release's settlement of an attempt whose tool-search round the host was still running:
// the rounds its answer reports count in the request's `tool_search_requests` (an answer that
// is no round reply, or a call withdrawn before the host saw it, adds none). Sent once that
// answer is known, with whatever was owed before it.
struct RoundSettle {
    AttemptGuard::State state;
    std::string_view outcome;
    std::optional<errors::Failure> failure;
    observation::Observed snapshot;
    bool usage_incomplete = false;
};

std::string settle_text(const AttemptGuard::State& s, std::string_view outcome,
                        const std::optional<events::Usage>& usage, const std::vector<std::string>& tool_names,
                        const std::optional<errors::Failure>& failure, bool finalize,
                        const observation::Observed& snapshot, bool usage_incomplete);

asio::awaitable<void> settle_after_round(std::shared_ptr<bridge::Bridge> bridge,
                                         rt::oneshot::Receiver<std::uint32_t> rounds,
                                         std::unique_ptr<RoundSettle> settle, Owed owed) {
    if (auto count = co_await rounds.receive(); count && *count != settle->state.tool_search_requests) {
        settle->state.tool_search_requests = *count;
        const auto& snapshot = settle->snapshot;
        owed.revise_last(settle_text(settle->state, settle->outcome, snapshot.usage, snapshot.tool_names,
                                     settle->failure, true, snapshot, settle->usage_incomplete));
    }
    co_await deliver_owed(std::move(bridge), std::move(owed));
}

void send_in_background(AttemptGuard::State& s, std::vector<Message> messages) noexcept {
    if (messages.empty()) return;
    try {
        Owed owed(std::move(messages));
        // Refused (runtime stopped): the task is destroyed unstarted and its Owed gives up.
        s.spawner.spawn(s.in_flight, deliver_owed(s.bridge, std::move(owed)));
    } catch (...) {
        // Out of memory while building the task: the Owed already gave up what it held.
    }
}

void close_counters(AttemptGuard::State& s, std::string_view outcome, bool cancelled) {
    if (s.finished) return;
    s.finished = true;
    auto& m = metrics::METRICS;
    if (cancelled) m.cancelled.fetch_add(1);
    else if (outcome == kOutcomeIncomplete) m.incomplete.fetch_add(1);
    else if (outcome == kOutcomeCompleted) m.completed.fetch_add(1);
    else m.failed.fetch_add(1);
    m.request_duration_ms.observe_since(s.started);
    m.active_requests.fetch_sub(1);
}

bool is_cancelled(const std::optional<errors::Failure>& failure) {
    return failure && failure->failure_class == errors::FailureClass::cancelled;
}

// The whole settle text of the bound attempt.
std::string settle_text(const AttemptGuard::State& s, std::string_view outcome,
                        const std::optional<events::Usage>& usage, const std::vector<std::string>& tool_names,
                        const std::optional<errors::Failure>& failure, bool finalize,
                        const observation::Observed& snapshot, bool usage_incomplete) {
    const auto& headers =
        s.rate_limit_headers ? s.rate_limit_headers : (failure ? failure->rate_limit_headers : std::nullopt);
    auto first_token = s.first_token_at ? s.first_token_at : snapshot.first_token_at;
    auto text = settle_argument(s.request_id, s.attempt_id.value_or(std::string()), outcome, usage, tool_names,
                                failure, finalize, s.opened, first_token, headers, s.upstream_provider,
                                s.web_search_requests, s.tool_search_requests);
    text = tier_provenance(std::move(text), snapshot.service_tier);
    return disconnect_provenance(std::move(text), s.dispatched, usage_incomplete, snapshot.streamed);
}

void write_meter(const AttemptGuard::State& s, const observation::Observed& snapshot) {
    auto line = diag::event("stream_meter_at_cancel");
    line["request_id"] = s.request_id;
    line["attempt_id"] = s.attempt_id ? boost::json::value(*s.attempt_id) : boost::json::value(nullptr);
    const bool terminal = snapshot.terminal.has_value();
    line["provider_terminal_observed"] = terminal;
    line["usage_final"] = terminal && snapshot.usage && snapshot.usage->is_complete();
    auto count = [](const std::optional<std::uint64_t>& n) {
        return n ? boost::json::value(*n) : boost::json::value(nullptr);
    };
    line["input_tokens"] = snapshot.usage ? count(snapshot.usage->input_tokens) : boost::json::value(nullptr);
    line["output_tokens"] = snapshot.usage ? count(snapshot.usage->output_tokens) : boost::json::value(nullptr);
    const auto& streamed = snapshot.streamed;
    line["streamed_text_chars"] = utf8::character_count(streamed.text) + streamed.text_overflow_chars;
    line["streamed_reasoning_chars"] =
        utf8::character_count(streamed.reasoning) + streamed.reasoning_overflow_chars;
    diag::write(line);
}

// The gate's verdict as the failure it imposes (nothing when it allows).
asio::awaitable<std::optional<errors::Failure>> gate_failure(std::shared_ptr<guardrails::input::InputGate> gate,
                                                             std::shared_ptr<bridge::Bridge> bridge) {
    namespace input = guardrails::input;
    auto result = co_await input::InputGate::wait(std::move(gate), std::move(bridge));
    if (auto* decision = std::get_if<input::InputDecision>(&result)) {
        if (*decision == input::InputDecision::allow) co_return std::nullopt;
        co_return input::inspection_unavailable().failure;
    }
    co_return std::get<input::InputFailure>(result).failure;
}

// Takes the prepared text of an attempt that is about to be left behind.
std::optional<std::string> take_leftover(AttemptGuard::State& s) {
    auto leftover = std::exchange(s.prepared_settlement, std::nullopt);
    s.prepared_final = false;
    return leftover;
}

// Release of an armed guard: what it owes goes to one background task.
void release(AttemptGuard::State& s) noexcept {
    if (!s.armed) return;
    try {
        std::vector<Message> owed;
        if (s.start_call) {
            // The settlement of an earlier attempt still owed goes first.
            if (s.prepared_settlement && !s.prepared_final) {
                owed.push_back({std::string(kSettleMethod), *take_leftover(s)});
                s.attempt_id.reset();  // that attempt is over: its settlement is the one owed
            }
            if (end_start_call(s, cancelled_failure()) == StartEnd::done) {
                close_counters(s, kOutcomeFailed, true);
                s.armed = false;
                send_in_background(s, std::move(owed));
                return;
            }
        }
        if (s.prepared_settlement) {
            const bool final_text = s.prepared_final;
            owed.push_back({std::string(kSettleMethod), *take_leftover(s)});
            if (!final_text) {
                // A settlement that did not end the request: the request itself still has to be
                // closed, with the control plane and in the counters.
                close_counters(s, kOutcomeFailed, true);
                owed.push_back({std::string(kAbandonMethod), abandon_argument(s.request_id, cancelled_failure())});
            }
        } else if (!s.attempt_id) {
            close_counters(s, kOutcomeFailed, true);
            owed.push_back({std::string(kAbandonMethod), abandon_argument(s.request_id, cancelled_failure())});
        } else {
            // One snapshot for the whole text, so its parts describe the same moment.
            const auto snapshot = s.observation.snapshot();
            write_meter(s, snapshot);
            auto [outcome, failure] = cancellation_outcome(snapshot.terminal);
            close_counters(s, outcome, !snapshot.terminal);
            respond::log_stream_exit(s.request_id, kHandlerCancelled);
            const bool usage_incomplete = s.dispatched && !snapshot.terminal;
            owed.push_back({std::string(kSettleMethod), settle_text(s, outcome, snapshot.usage, snapshot.tool_names,
                                                                    failure, true, snapshot, usage_incomplete)});
            if (s.pending_rounds) {
                auto rounds = std::move(*std::exchange(s.pending_rounds, std::nullopt));
                s.armed = false;
                const rt::Spawner spawner = s.spawner;
                auto in_flight = s.in_flight;
                auto bridge = s.bridge;
                Owed task_owed(std::move(owed));
                // The guard goes with this release: the text is rebuilt from its state.
                auto settle = std::make_unique<RoundSettle>(
                    RoundSettle{std::move(s), outcome, std::move(failure), snapshot, usage_incomplete});
                // Refused (runtime stopped): the task is destroyed unstarted and its Owed gives up.
                spawner.spawn(in_flight, settle_after_round(std::move(bridge), std::move(rounds), std::move(settle),
                                                            std::move(task_owed)));
                return;
            }
        }
        s.armed = false;
        send_in_background(s, std::move(owed));
    } catch (...) {
        // Only memory exhaustion reaches here; the release must not throw.
    }
}

// Closes what an orphaned answer opened: the request (no attempt) or the attempt, with the
// texts a released guard sends for them.
void close_orphaned(const rt::Spawner& spawner, const std::weak_ptr<bridge::Bridge>& bridge,
                    const std::shared_ptr<rt::TaskCounter>& in_flight, std::string request_id,
                    std::optional<std::string> attempt_id,
                    std::optional<errors::Failure> with = std::nullopt) noexcept {
    try {
        AttemptGuard::State s;
        s.request_id = std::move(request_id);
        s.attempt_id = std::move(attempt_id);
        std::vector<Message> owed;
        if (!s.attempt_id) {
            owed.push_back({std::string(kAbandonMethod), abandon_argument(s.request_id, with ? *with : cancelled_failure())});
        } else {
            const auto snapshot = s.observation.snapshot();
            auto [outcome, failure] = cancellation_outcome(snapshot.terminal);
            if (with) failure = std::move(with);
            owed.push_back({std::string(kSettleMethod),
                            settle_text(s, outcome, snapshot.usage, snapshot.tool_names, failure, true, snapshot, false)});
        }
        Owed task_owed(std::move(owed));
        // Refused (runtime stopped): the task is destroyed unstarted and its Owed gives up.
        spawner.spawn(in_flight, deliver_orphaned(bridge, std::move(task_owed)));
    } catch (...) {
        // Out of memory while building the task: the Owed already gave up what it held.
    }
}

StartCall::Known read_start_answer(const bridge::Answer& answer) {
    StartCall::Known known{StartCall::Answer::none, std::nullopt};
    if (!answer) return known;
    auto start = waterfall::read_start_response(*answer);
    if (!start) return known;
    if (start->exhausted) known.answer = StartCall::Answer::ended_by_host;
    else if (start->attempt_id) known = {StartCall::Answer::granted, std::move(start->attempt_id)};
    return known;
}

void StartCall::answered(const bridge::Answer& answer) noexcept {
    try {
        auto known = read_start_answer(answer);
        std::optional<errors::Failure> deferred;
        {
            std::lock_guard lock(mutex_);
            deferred = settle_locked(known);
        }
        if (!deferred) return;
        // The guard ended first and left the close to this answer.
        if (known.answer == Answer::granted)
            close_orphaned(spawner_, bridge_, in_flight_, request_id_, std::move(known.attempt_id), std::move(*deferred));
        else if (known.answer == Answer::none) close(std::move(*deferred));
    } catch (...) {
        // Out of memory: nothing more can be done for that answer.
    }
}

void StartCall::dropped() noexcept {
    try {
        std::optional<errors::Failure> deferred;
        {
            std::lock_guard lock(mutex_);
            deferred = settle_locked(Known{Answer::none, std::nullopt});
        }
        if (deferred) close(std::move(*deferred));
    } catch (...) {
    }
}

void StartCall::close(errors::Failure failure) noexcept {
    close_orphaned(spawner_, bridge_, in_flight_, request_id_, std::nullopt, std::move(failure));
}

// Awaits work that must finish once begun (a settlement on its way to the host): the caller's
// cancellation does not reach it, so a message the host may already have is never sent twice.
// Begun even when the cancellation came already (an operation awaited after it would throw).
template <class T>
asio::awaitable<T> to_the_end(asio::awaitable<T> work) {
    auto executor = co_await asio::this_coro::executor;
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto [error, result] = co_await asio::co_spawn(
        executor, std::move(work),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (error) std::rethrow_exception(error);
    co_return std::move(result);
}

}  // namespace

bridge::Orphan orphaned_admission(asio::any_io_executor executor, const std::shared_ptr<bridge::Bridge>& bridge,
                                  std::shared_ptr<rt::TaskCounter> in_flight) {
    return [spawner = rt::Spawner(std::move(executor)), weak = std::weak_ptr<bridge::Bridge>(bridge),
            in_flight = std::move(in_flight)](bridge::Answer answer) {
        if (!answer) return;
        auto admitted = admission::read_admission_text(*answer);
        if (!admitted) return;
        close_orphaned(spawner, weak, in_flight, std::move(admitted->request_id), std::nullopt);
    };
}

bridge::Orphan orphaned_attempt(asio::any_io_executor executor, const std::shared_ptr<bridge::Bridge>& bridge,
                                std::shared_ptr<rt::TaskCounter> in_flight, std::string request_id) {
    return [spawner = rt::Spawner(std::move(executor)), weak = std::weak_ptr<bridge::Bridge>(bridge),
            in_flight = std::move(in_flight), request_id = std::move(request_id)](bridge::Answer answer) {
        if (!answer) return;
        auto start = waterfall::read_start_response(*answer);
        if (!start || start->exhausted || !start->attempt_id) return;
        close_orphaned(spawner, weak, in_flight, request_id, std::move(start->attempt_id));
    };
}

AttemptGuard::AttemptGuard(asio::any_io_executor executor, std::shared_ptr<bridge::Bridge> bridge,
                           std::shared_ptr<rt::TaskCounter> in_flight, std::string request_id, rt::Instant started)
    : state_(std::make_unique<State>()) {
    state_->request_id = std::move(request_id);
    state_->started = started;
    state_->bridge = std::move(bridge);
    state_->in_flight = std::move(in_flight);
    state_->spawner = rt::Spawner(std::move(executor));
    metrics::METRICS.served_requests.fetch_add(1);
    metrics::METRICS.active_requests.fetch_add(1);
}

AttemptGuard::AttemptGuard(AttemptGuard&& other) noexcept = default;

AttemptGuard::~AttemptGuard() {
    if (state_) release(*state_);
}

const std::string& AttemptGuard::request_id() const { return state_->request_id; }
const std::optional<std::string>& AttemptGuard::attempt_id() const { return state_->attempt_id; }
const std::optional<std::string>& AttemptGuard::prepared_settlement() const { return state_->prepared_settlement; }
rt::Instant AttemptGuard::started() const { return state_->started; }
bool AttemptGuard::armed() const { return state_->armed; }
bool AttemptGuard::finished() const { return state_->finished; }
bool AttemptGuard::opened() const { return state_->opened; }
bool AttemptGuard::dispatched() const { return state_->dispatched; }
const std::shared_ptr<bridge::Bridge>& AttemptGuard::bridge() const { return state_->bridge; }
const std::shared_ptr<rt::TaskCounter>& AttemptGuard::in_flight() const { return state_->in_flight; }
std::optional<boost::json::object>& AttemptGuard::rate_limit_headers() { return state_->rate_limit_headers; }
std::optional<std::string>& AttemptGuard::upstream_provider() { return state_->upstream_provider; }
std::optional<observation::WallTime>& AttemptGuard::first_token_at() { return state_->first_token_at; }
std::shared_ptr<guardrails::input::InputGate>& AttemptGuard::input_gate() { return state_->input_gate; }
std::uint32_t& AttemptGuard::web_search_requests() { return state_->web_search_requests; }
std::uint32_t& AttemptGuard::tool_search_requests() { return state_->tool_search_requests; }
observation::Observation AttemptGuard::observation() const { return state_->observation; }

rt::oneshot::Sender<std::uint32_t> AttemptGuard::await_rounds() {
    auto [sender, receiver] = rt::oneshot::make<std::uint32_t>();
    state_->pending_rounds.emplace(std::move(receiver));
    return std::move(sender);
}

void AttemptGuard::rounds_taken() { state_->pending_rounds.reset(); }

void AttemptGuard::mark_dispatched() { state_->dispatched = true; }

void AttemptGuard::mark_opened() {
    state_->opened = true;
    state_->dispatched = true;
}

void AttemptGuard::clear_opened() { state_->opened = false; }

void AttemptGuard::install_observation(observation::Observation observation) {
    state_->observation = std::move(observation);
}

void AttemptGuard::rebind(std::string attempt_id) {
    State& s = *state_;
    // The previous attempt's settlement may carry usage the provider billed: it is still owed.
    if (auto leftover = take_leftover(s)) {
        std::vector<Message> owed;
        owed.push_back({std::string(kSettleMethod), std::move(*leftover)});
        send_in_background(s, std::move(owed));
    }
    begin_attempt(s, std::move(attempt_id));
}

void AttemptGuard::record_terminal(std::string_view outcome, bool cancelled) {
    close_counters(*state_, outcome, cancelled);
}

void AttemptGuard::disarm_finalized() {
    State& s = *state_;
    close_counters(s, kOutcomeFailed, false);
    if (auto leftover = take_leftover(s)) {
        std::vector<Message> owed;
        owed.push_back({std::string(kSettleMethod), std::move(*leftover)});
        send_in_background(s, std::move(owed));
    }
    s.armed = false;
    s.attempt_id.reset();
}

namespace {

// A preceding call made on its own, before (or instead of) the settlement it came with.
asio::awaitable<void> call_alone(const std::shared_ptr<bridge::Bridge>& bridge, std::optional<bridge::Call>& call,
                                 std::optional<bridge::Answer>& answer) {
    if (!call) co_return;
    answer = co_await settlement::call_alone(bridge, std::move(*std::exchange(call, std::nullopt)));
}

}  // namespace

// `preceding` (with its answer) is given by settle_after only; both outlive the wait.
asio::awaitable<bool> AttemptGuard::settle_with(std::string outcome, std::vector<std::string> tool_names,
                                                std::optional<events::Usage> usage,
                                                std::optional<errors::Failure> failure, bool finalize,
                                                std::optional<bridge::Call>* preceding,
                                                std::optional<bridge::Answer>* preceding_answer) {
    State& s = *state_;
    if (!s.armed) {
        if (preceding) co_await call_alone(s.bridge, *preceding, *preceding_answer);
        co_return true;
    }
    std::optional<errors::Failure> gate;
    if (s.input_gate) {
        // The call goes before the wait for the input decision, as it would without a settlement.
        if (preceding) co_await call_alone(s.bridge, *preceding, *preceding_answer);
        gate = co_await gate_failure(s.input_gate, s.bridge);
    }
    if (gate) {
        outcome = std::string(kOutcomeFailed);
        finalize = true;
    }
    if (!s.attempt_id) {
        if (preceding) co_await call_alone(s.bridge, *preceding, *preceding_answer);
        co_return true;
    }
    if (s.pending_rounds) {
        // The request left a tool-search round the host still runs (the input gate failed
        // meanwhile): the rounds its answer reports count here, as in a released guard's
        // settlement. Kept in the state while awaited, so that a release meanwhile still sees it.
        if (auto count = co_await s.pending_rounds->receive()) s.tool_search_requests = *count;
        s.pending_rounds.reset();
    }

    const auto snapshot = s.observation.snapshot();
    const auto& reported = snapshot.usage ? snapshot.usage : usage;
    if (!s.first_token_at) s.first_token_at = snapshot.first_token_at;

    std::optional<errors::Failure> chosen;
    if (!gate) {
        chosen = std::move(failure);
    } else if (const auto* failed = snapshot.terminal ? snapshot.terminal->get_if<events::Event::Failed>() : nullptr) {
        chosen = failed->failure.boundary();
    } else {
        chosen = errors::Failure::make(errors::FailureClass::cancelled, std::string(kCancelledBeforeApprovalMessage));
    }
    const bool usage_incomplete = s.dispatched && !snapshot.terminal && is_cancelled(chosen);
    auto text = settle_text(s, outcome, reported, tool_names, chosen, finalize, snapshot, usage_incomplete);

    if (finalize) close_counters(s, outcome, gate ? is_cancelled(gate) : is_cancelled(chosen));
    s.prepared_settlement = text;
    s.prepared_final = finalize;
    std::string method(kSettleMethod);
    bool delivered = false;
    if (preceding && *preceding) {
        auto joint = co_await to_the_end(
            deliver_after(s.bridge, std::exchange(*preceding, std::nullopt), std::move(method), std::move(text)));
        *preceding_answer = std::move(joint.preceding);
        delivered = joint.delivered;
    } else {
        delivered = co_await to_the_end(deliver(s.bridge, std::move(method), std::move(text)));
    }
    if (finalize) {
        take_leftover(s);
        s.armed = false;
    } else if (delivered) {
        take_leftover(s);
        s.attempt_id.reset();
        s.opened = false;
    }
    co_return delivered;
}

asio::awaitable<bool> AttemptGuard::settle(std::string outcome, std::vector<std::string> tool_names,
                                           std::optional<events::Usage> usage,
                                           std::optional<errors::Failure> failure, bool finalize) {
    return settle_with(std::move(outcome), std::move(tool_names), std::move(usage), std::move(failure), finalize,
                       nullptr, nullptr);
}

asio::awaitable<JointSettlement> AttemptGuard::settle_after(std::optional<bridge::Call> preceding, std::string outcome,
                                                            std::vector<std::string> tool_names,
                                                            std::optional<events::Usage> usage,
                                                            std::optional<errors::Failure> failure, bool finalize) {
    JointSettlement result;
    result.settled = co_await settle_with(std::move(outcome), std::move(tool_names), std::move(usage),
                                          std::move(failure), finalize, &preceding, &result.preceding);
    co_return result;
}

asio::awaitable<bool> AttemptGuard::settle_cancelled(std::vector<std::string> tool_names,
                                                     std::optional<events::Usage> usage) {
    State& s = *state_;
    if (!s.armed) co_return true;
    if (!s.attempt_id) {
        auto cancelled = cancelled_failure();
        co_return co_await abandon(std::move(cancelled));
    }
    auto snapshot = s.observation.snapshot();
    if (!s.first_token_at) s.first_token_at = snapshot.first_token_at;
    log_cancelled_meter(snapshot);
    auto [outcome, failure] = cancellation_outcome(snapshot.terminal);
    std::optional<events::Usage> reported = snapshot.usage ? std::move(snapshot.usage) : std::move(usage);
    std::vector<std::string> tools = snapshot.tool_names.empty() ? std::move(tool_names) : std::move(snapshot.tool_names);
    std::string outcome_text(outcome);
    std::optional<errors::Failure> failure_copy = std::move(failure);
    co_return co_await settle(std::move(outcome_text), std::move(tools), std::move(reported), std::move(failure_copy),
                              true);
}

asio::awaitable<bool> AttemptGuard::abandon(errors::Failure failure) {
    State& s = *state_;
    close_counters(s, kOutcomeFailed, failure.failure_class == errors::FailureClass::cancelled);
    s.armed = false;
    // The last attempt's settlement that was never taken goes first: the control plane hears
    // how the attempt ended before it hears the request is closed.
    if (auto leftover = take_leftover(s)) {
        std::string method(kSettleMethod);
        co_await to_the_end(deliver(s.bridge, std::move(method), std::move(*leftover)));
    }
    // An attempt granted after its caller left is what closes the request: it is settled with
    // this failure, and no abandon follows.
    const StartEnd started = end_start_call(s, failure);
    if (started == StartEnd::done) co_return true;
    if (started == StartEnd::adopted) {
        const auto snapshot = s.observation.snapshot();
        std::optional<errors::Failure> reported = failure;
        auto text = settle_text(s, kOutcomeFailed, snapshot.usage, snapshot.tool_names, reported, true, snapshot, false);
        std::string method(kSettleMethod);
        co_return co_await to_the_end(deliver(s.bridge, std::move(method), std::move(text)));
    }
    std::string method(kAbandonMethod);
    std::string body = abandon_argument(s.request_id, failure);
    co_return co_await to_the_end(deliver(s.bridge, std::move(method), std::move(body)));
}

asio::awaitable<bridge::Answer> AttemptGuard::start_attempt(std::string method, std::string argument) {
    State& s = *state_;
    auto call = std::make_shared<StartCall>(s.spawner, std::weak_ptr<bridge::Bridge>(s.bridge), s.in_flight,
                                            s.request_id);
    s.start_call = call;
    auto gone = std::make_shared<OrphanGone>();
    gone->call = call;
    bridge::Orphan orphan = [call, gone = std::move(gone)](bridge::Answer answer) {
        (void)gone;
        call->answered(answer);
    };
    auto reply = co_await s.bridge->call(std::move(method), std::move(argument), std::move(orphan));
    call->taken();
    s.start_call.reset();
    co_return reply;
}

asio::awaitable<void> AttemptGuard::fail_before_release(errors::Failure failure) {
    if (state_->attempt_id) {
        std::vector<std::string> no_tools;
        std::string outcome(kOutcomeFailed);
        std::optional<errors::Failure> reported = std::move(failure);
        co_await settle(std::move(outcome), std::move(no_tools), std::nullopt, std::move(reported), true);
    } else {
        co_await abandon(std::move(failure));
    }
}

void AttemptGuard::log_cancelled_meter(const observation::Observed& snapshot) const {
    write_meter(*state_, snapshot);
}

}  // namespace qvn::settlement
