// Pieces the ladder tests share: a clock that moves itself to every alarm and keeps the sleeps
// it was asked for, a scripted attempt runner, and a request with a fake control plane behind a
// real bridge and a real attempt guard.
#pragma once
#include "admission/attempt_guard.hpp"
#include "bridge/bridge.hpp"
#include "json/diag.hpp"
#include "json/reader.hpp"
#include "rt/event.hpp"
#include "rt/runtime.hpp"
#include "rt/tracked.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/ladder.hpp"
#include "waterfall/ladder/outcome.hpp"
#include "waterfall/relay/clock.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane.hpp"
#include "unit/waterfall/settling_support.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::waterfall::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reply = test::FakeControlPlane::Reply;

// Every alarm rings at once: the clock jumps to its deadline and records how long the sleep was.
class AutoClock final : public relay::Timekeeper {
public:
    // Starts at the real time of construction. After that only alarm() and advance() move it, so
    // the recorded sleeps do not depend on how fast the machine runs.
    AutoClock() : now_(rt::Clock::now()) {}

    rt::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // A deadline ahead of now_ is recorded as a sleep and becomes the new time: at 100 s, an alarm
    // for 103 s records 3 s and leaves the clock at 103 s. A deadline already reached records
    // nothing and does not move time back, yet it still rings.
    std::unique_ptr<relay::Alarm> alarm(rt::Instant deadline, std::function<void()> ring,
                                        const asio::any_io_executor&) const override {
        {
            std::lock_guard lock(mutex_);
            if (deadline > now_) {
                sleeps_.push_back(deadline - now_);
                now_ = deadline;
            }
        }
        // Rings after the lock is released, because a ring that reads now() or sets another alarm
        // on this thread would otherwise lock the same mutex twice. The ring also comes before the
        // alarm is returned, so the caller has to cope with being rung before it holds the handle.
        ring();
        return std::make_unique<relay::Alarm>();
    }
    std::vector<rt::Duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void advance(rt::Duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

private:
    // The members are mutable because the interface makes alarm() const, although here it moves
    // time and records a sleep.
    mutable std::mutex mutex_;
    mutable rt::Instant now_;
    mutable std::vector<rt::Duration> sleeps_;
};

// What the ladder handed one attempt.
struct AttemptCall {
    std::size_t depth = 0;
    std::string provider;  // of the rung the attempt ran on
    bool reasoning_repair = false;
    std::size_t rounds = 0;
    // Notes only that a repaired payload was present when the attempt was handed over, not what it
    // held.
    bool repaired_payload = false;
};

// The outcomes the attempts end with, in order. With none left an attempt waits until it is
// dropped.
struct Script {
    // Guards outcomes and calls, which attempts and the test may touch from different threads. The
    // gate and the event below are read without it, so set them before the first attempt starts.
    std::mutex mutex;
    std::deque<attempt::AttemptOutcome> outcomes;
    std::vector<AttemptCall> calls;
    std::shared_ptr<test::Gate> on_start;  // released as each attempt starts
    std::shared_ptr<rt::Event> proceed;    // when given, attempts answer only once it is set
    std::atomic<int> dropped{0};           // attempts dropped while they waited

    void add(attempt::AttemptOutcome outcome) {
        std::lock_guard lock(mutex);
        outcomes.push_back(std::move(outcome));
    }
    std::vector<AttemptCall> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Counts the attempts that were dropped while they waited.
struct DropMark {
    // A plain pointer is enough: the mark is a local of the coroutine, and locals are destroyed
    // before the coroutine's own copy of the shared script.
    Script* script;
    bool done = false;
    ~DropMark() {
        if (!done) script->dropped++;
    }
};

// The script is taken by value so that the coroutine keeps it alive while suspended. An awaitable
// does not run until it is awaited, so the call is recorded when the attempt starts, not when the
// runner is invoked.
inline asio::awaitable<attempt::AttemptOutcome> scripted_attempt(std::shared_ptr<Script> script, AttemptCall call) {
    std::optional<attempt::AttemptOutcome> next;
    {
        // The lock ends with this block, before the first co_await. Held across a suspension, it
        // could be unlocked on another thread and would block the other attempts.
        std::lock_guard lock(script->mutex);
        script->calls.push_back(std::move(call));
        if (!script->outcomes.empty()) {
            next.emplace(std::move(script->outcomes.front()));
            script->outcomes.pop_front();
        }
    }
    // Released after the call was recorded, so a test woken by this gate already finds the attempt
    // in seen().
    if (script->on_start) script->on_start->release();
    // Set up before either wait, so destroying the suspended coroutine at any of them counts as a
    // drop.
    DropMark mark{script.get()};
    if (next && script->proceed) co_await script->proceed->wait();
    // An attempt with an outcome is past its wait and must not count as dropped when it returns.
    // One without an outcome leaves the mark open, so it counts when it is destroyed in the
    // endless wait below.
    mark.done = next.has_value();
    if (next) co_return std::move(*next);
    rt::Event never;
    co_await never.wait();
    // Nothing sets the local event, so this return only gives the last path a value.
    co_return attempt::Internal{};
}

inline AttemptRunner runner_of(std::shared_ptr<Script> script) {
    // The wire, the rounds and the payload arrive by reference or span. What the script needs is
    // copied into the call here, before the coroutine first runs, so the coroutine keeps no
    // reference to them.
    return [script](const AttemptContext&, settlement::AttemptGuard&, const wire::DeploymentWire& wire,
                    std::optional<boost::json::value>& repaired_payload, std::size_t depth,
                    std::span<const tool_search::ToolSearchRound> rounds, bool reasoning_repair) {
        AttemptCall call{depth, wire.provider, reasoning_repair, rounds.size(), repaired_payload.has_value()};
        return scripted_attempt(script, std::move(call));
    };
}

inline errors::Failure failure_of(errors::FailureClass failure_class, std::string message, bool retryable = false,
                                  bool failover = false) {
    // The flags are written after make(), so they hold what the test asked for whatever make() put
    // there. With the defaults a failure allows neither a retry nor a failover.
    auto f = errors::Failure::make(failure_class, std::move(message));
    f.retryable_same_deployment = retryable;
    f.failover_eligible = failover;
    return f;
}

inline attempt::Failed failed_with(errors::Failure failure) {
    attempt::Failed failed;
    failed.failure = std::move(failure);
    return failed;
}

// A "start_attempt" reply reserving an attempt on a rung.
inline std::string reserve(std::string_view attempt_id, std::size_t depth) {
    // For "att_1" and 0 this gives {"attempt_id":"att_1","route_depth":0}. The id is inserted
    // without escaping, so it must not contain quotes or backslashes.
    return R"({"attempt_id":")" + std::string(attempt_id) + R"(","route_depth":)" + std::to_string(depth) + "}";
}

// The first round's argument; later ones are written out in full where they are checked.
inline constexpr std::string_view kFirstStart =
    R"({"request_id":"req_1","raw_key":"key_1","attempt_ordinal":0,"current_depth":null,"throttle_backoff":false,)"
    R"("tool_search_round":false,"reasoning_repair":false,"failure":null})";

// Diagnostic lines written while it lives (from any thread), kept instead of printed.
class QuietDiag {
public:
    QuietDiag() {
        // The sink captures this object, which is why copying is deleted and why the destructor
        // installs an empty sink before the lines go away.
        diag::set_sink_for_tests([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~QuietDiag() { diag::set_sink_for_tests({}); }
    QuietDiag(const QuietDiag&) = delete;
    QuietDiag& operator=(const QuietDiag&) = delete;
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One request: the control plane (settle and abandon always taken), a route of plain rungs named
// "rung<i>", generous limits, and the guard.
struct Request {
    // Members are destroyed in reverse order, so the order here matters. The diagnostics come
    // first and still catch lines written while the rest is torn down; the runtime goes before the
    // bridge, the control plane and the counter.
    QuietDiag diag;
    std::shared_ptr<test::FakeControlPlane> control = std::make_shared<test::FakeControlPlane>();
    std::shared_ptr<bridge::Bridge> bridge = *bridge::Bridge::make(control, 2);
    std::shared_ptr<rt::TaskCounter> in_flight = std::make_shared<rt::TaskCounter>();
    rt::Runtime runtime{2, 1};
    std::shared_ptr<AutoClock> clock = std::make_shared<AutoClock>();
    std::vector<wire::DeploymentWire> route;
    tool_search::ToolSearchAdmission search_block;
    AttemptContext context;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::optional<settlement::AttemptGuard> guard;
    std::vector<std::shared_ptr<test::Gate>> holds;

    explicit Request(std::size_t rungs = 3) {
        set_route(rungs);
        // These are the largest values the ladder admits: refused_start_test.cpp has 9 attempts
        // refused against a range of 1 to 8, and the same-deployment range ends at 4.
        context.maximum_total_attempts = 8;
        context.maximum_same_deployment_attempts = 4;
        // Measured on the automatic clock, so each sleep the ladder asks for uses up part of the
        // 600 s without any real waiting.
        context.request_deadline = clock->now() + 600s;
        context.first_byte_timeout = 10s;
        context.first_token_timeout = 10s;
        context.bridge = bridge;
        context.request_id = "req_1";
        context.raw_key = "key_1";
        context.clock = clock;
        control->script("settle", Reply::text("{}")).script("abandon", Reply::text("{}"));
        guard.emplace(runtime.executor(), bridge, in_flight, "req_1", clock->now());
    }
    ~Request() {
        // The order matters. Held gates open first, so that no task stays blocked on one; then the
        // guard goes, and last the counter must reach zero, so that counted tasks are over before
        // the members are destroyed.
        for (auto& held : holds) held->release();
        guard.reset();
        EXPECT_TRUE(test::eventually([&] { return in_flight->value() == 0; }));
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void set_route(std::size_t rungs) {
        // Replaces all rungs, so earlier changes to single rungs are lost. A test that edits a
        // rung afterwards assigns the route to the context again.
        route.assign(rungs, wire::DeploymentWire{});
        for (std::size_t i = 0; i < rungs; ++i) route[i].provider = "rung" + std::to_string(i);
        context.route = route;
    }
    void with_search_rounds(std::uint32_t max_rounds) {
        search_block.max_rounds = max_rounds;
        // The context points into this object, so the block must stay in place for as long as the
        // context is used.
        context.tool_search = &search_block;
    }
    // The gate is also kept in holds, so the destructor opens it even when a test ends early
    // without releasing it.
    std::shared_ptr<test::Gate> hold() { return holds.emplace_back(std::make_shared<test::Gate>()); }
    Request& starts_with(std::vector<std::string> replies) {
        for (auto& reply : replies) control->script(std::string(kStartAttemptMethod), Reply::text(std::move(reply)));
        return *this;
    }

    LadderResult run() {
        // There are two layers of result: the outer one fails when the coroutine threw, the inner
        // one is the ladder's own answer. A throw fails the test and is turned into a 599 error,
        // so the caller can still inspect a result.
        auto result = runtime.block_on(acquire_attempt(context, *guard, runner_of(script)));
        EXPECT_TRUE(result.has_value()) << result.error();
        if (!result) return std::unexpected(errors::PublicError::make(599, "test", "the ladder threw", "test"));
        return std::move(*result);
    }

    std::vector<std::string> arguments(std::string_view method) const {
        std::vector<std::string> out;
        for (const auto& call : control->calls())
            if (call.method == method) out.push_back(call.argument);
        return out;
    }
    std::vector<std::string> starts() const { return arguments(kStartAttemptMethod); }
    std::vector<std::string> methods() const { return control->methods(); }

    // Each settlement as "<attempt> <outcome> final|more <class>: <message>" ("-" for none).
    std::vector<std::string> settles() const {
        std::vector<std::string> out;
        for (const auto& text : arguments("settle")) {
            auto parsed = json::parse(text);
            // An argument that is not a JSON object becomes a line of its own, so the comparison
            // in the test shows it instead of the helper failing on it.
            if (!parsed || !parsed->is_object()) {
                out.push_back("unreadable " + text);
                continue;
            }
            const auto& o = parsed->get_object();
            std::string line = std::string(o.at("attempt_id").as_string()) + " " +
                               std::string(o.at("outcome").as_string()) +
                               (o.at("finalize").as_bool() ? " final " : " more ");
            // A transport failure "reset" with finalize false ends the line in "more transport:
            // reset"; a null failure with finalize true ends it in "final -".
            const auto& failure = o.at("failure");
            if (failure.is_null()) {
                line += "-";
            } else {
                line += std::string(failure.at("failure_class").as_string()) + ": " +
                        std::string(failure.at("safe_message").as_string());
            }
            out.push_back(std::move(line));
        }
        return out;
    }
};

inline std::string describe(const LadderResult& result) {
    // An error goes to the overload for public errors, so a failed run can be compared directly
    // with kGeneric500 below.
    if (!result) return describe(result.error());
    if (std::holds_alternative<SettledAttempt>(*result)) return "settled";
    return "committed";
}

inline const std::string kGeneric500 = describe(errors::PublicError::internal());

}  // namespace qvn::waterfall::testing
