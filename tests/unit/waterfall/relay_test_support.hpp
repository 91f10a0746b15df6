// Pieces the relay tests share: a body whose items the test releases, a clock the test moves,
// an event loop the test drives by hand, and the views events are compared by.
#pragma once
#include "events/events.hpp"
#include "events/json_view.hpp"
#include "json/writer.hpp"
#include "rt/event.hpp"
#include "upstream/engine.hpp"
#include "waterfall/relay/relay.hpp"
#include "waterfall/relay/clock.hpp"
#include "support/eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

namespace qvn::relay::testing {

namespace asio = boost::asio;
using upstream::engine::BodyRead;

// The items a scripted body gives, released by the test (from any thread).
class BodyScript {
public:
    void push(std::string chunk) { add(BodyRead(std::optional<std::string>(std::move(chunk)))); }
    void end() { add(BodyRead(std::optional<std::string>())); }
    void fail(upstream::http::HttpError error) { add(BodyRead(std::unexpected(std::move(error)))); }

    // Lets the body hand its buffered items over without waiting (as a transfer does on its own
    // worker thread).
    void offer_ready_items() { offers_ready_ = true; }
    // As well, lets the body keep a readable waker and call it, on the thread that adds an item,
    // once per arming (at once when an item is there already), as a transfer does on its worker.
    // The script keeps the waker after the body is dropped, as a transfer may until it aborts.
    void offer_readiness() {
        offers_ready_ = true;
        readiness_ = true;
    }
    // From now on the body keeps, arms and drops no waker (as off the transfer's worker).
    void refuse_readiness() { readiness_ = false; }
    // Calls of the kept waker so far, and whether one is kept and armed.
    int wakes() const { return wakes_.load(); }
    bool armed() const {
        std::lock_guard lock(mutex_);
        return armed_;
    }

    // Items handed to the reader so far, reads begun, and whether the body was dropped.
    int reads() const { return reads_.load(); }
    int read_calls() const { return read_calls_.load(); }
    bool dropped() const { return dropped_.load(); }

private:
    friend class ScriptedSource;
    void add(BodyRead item) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            if (armed_) wake = waker_;
            armed_ = false;
        }
        available_.set();
        call(wake);
    }
    void call(const std::function<void()>& wake) {
        if (!wake) return;
        ++wakes_;
        wake();
    }
    mutable std::mutex mutex_;
    std::deque<BodyRead> items_;
    std::optional<BodyRead> last_;
    rt::Event available_;
    std::atomic<int> reads_{0};
    std::atomic<int> read_calls_{0};
    std::atomic<bool> dropped_{false};
    std::atomic<bool> offers_ready_{false};
    std::atomic<bool> readiness_{false};
    std::function<void()> waker_;
    bool armed_ = false;
    std::atomic<int> wakes_{0};
};

class ScriptedSource final : public upstream::engine::BodySource {
public:
    explicit ScriptedSource(std::shared_ptr<BodyScript> script) : script_(std::move(script)) {}
    ~ScriptedSource() override { script_->dropped_ = true; }

    asio::awaitable<std::optional<BodyRead>> read_until(std::chrono::steady_clock::time_point) override {
        script_->read_calls_++;
        for (;;) {
            if (auto item = take()) co_return std::move(*item);
            co_await script_->available_.wait();
        }
    }

    std::optional<BodyRead> try_read() override {
        if (!script_->offers_ready_) return std::nullopt;
        return take();
    }

    bool keep_readable_waker(std::function<void()> waker) override {
        if (!script_->readiness_) return false;
        std::lock_guard lock(script_->mutex_);
        script_->waker_ = std::move(waker);
        script_->armed_ = false;
        return true;
    }
    bool arm_readable() override {
        if (!script_->readiness_) return false;
        std::function<void()> wake;
        {
            std::lock_guard lock(script_->mutex_);
            if (!script_->waker_) return false;
            if (script_->last_ || !script_->items_.empty()) wake = script_->waker_;
            else script_->armed_ = true;
        }
        script_->call(wake);
        return true;
    }
    void drop_readable_waker() override {
        if (!script_->readiness_) return;  // as off a transfer's worker
        std::function<void()> dropped;
        std::lock_guard lock(script_->mutex_);
        dropped = std::move(script_->waker_);
        script_->waker_ = nullptr;
        script_->armed_ = false;
    }

private:
    // The next scripted item, the end or error repeating; nothing while none is there.
    std::optional<BodyRead> take() {
        std::lock_guard lock(script_->mutex_);
        if (script_->last_) return *script_->last_;
        if (script_->items_.empty()) return std::nullopt;
        BodyRead item = std::move(script_->items_.front());
        script_->items_.pop_front();
        if (!item || !item->has_value()) script_->last_ = item;
        if (script_->items_.empty()) script_->available_.reset();
        script_->reads_++;
        return item;
    }

    std::shared_ptr<BodyScript> script_;
};

inline upstream::engine::Response response_of(std::shared_ptr<BodyScript> script) {
    upstream::engine::Response response;
    response.status = 200;
    response.body = upstream::engine::BodyStream(std::make_unique<ScriptedSource>(std::move(script)));
    return response;
}

// A clock that moves only when the test says; it starts at the steady clock's now so that
// instants the normalizer takes from the steady clock stay comparable. Alarms ring on the
// thread that moves the clock.
class ManualClock final : public Timekeeper {
public:
    ManualClock() : state_(std::make_shared<State>()) { state_->now = rt::Clock::now(); }

    rt::Instant now() const override {
        std::lock_guard lock(state_->mutex);
        return state_->now;
    }
    void advance(rt::Duration d) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(state_->mutex);
            state_->now += d;
            for (auto it = state_->alarms.begin(); it != state_->alarms.end();) {
                if (it->second.deadline <= state_->now) {
                    due.push_back(std::move(it->second.ring));
                    it = state_->alarms.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& ring : due) ring();
    }
    std::size_t alarms() const {
        std::lock_guard lock(state_->mutex);
        return state_->alarms.size();
    }

    std::unique_ptr<Alarm> alarm(rt::Instant deadline, std::function<void()> ring,
                                 const asio::any_io_executor&) const override {
        std::unique_lock lock(state_->mutex);
        if (deadline <= state_->now) {
            lock.unlock();
            ring();
            return std::make_unique<Set>(state_, 0);
        }
        const auto id = ++state_->next_id;
        state_->alarms.emplace(id, Pending{deadline, std::move(ring)});
        return std::make_unique<Set>(state_, id);
    }

private:
    struct Pending {
        rt::Instant deadline;
        std::function<void()> ring;
    };
    struct State {
        std::mutex mutex;
        rt::Instant now;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, Pending> alarms;
    };
    struct Set final : Alarm {
        Set(std::shared_ptr<State> state, std::uint64_t id) : state(std::move(state)), id(id) {}
        ~Set() override {
            std::lock_guard lock(state->mutex);
            state->alarms.erase(id);
        }
        std::shared_ptr<State> state;
        std::uint64_t id;
    };
    std::shared_ptr<State> state_;
};

// One thread, driven by the test: coroutines advance only while the test runs the loop.
class Loop {
public:
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);

    // Runs ready handlers until none is left.
    void settle() {
        io.restart();
        io.poll();
    }

    // Starts the coroutine; its result appears in the returned slot once it finishes.
    template <class T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task) {
        auto slot = std::make_shared<std::optional<T>>();
        asio::co_spawn(strand, std::move(task), [slot](std::exception_ptr error, T value) {
            if (!error) slot->emplace(std::move(value));
        });
        settle();
        return slot;
    }

    // Runs the coroutine to its end; the test fails when it waits on something nobody releases.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto slot = start(std::move(task));
        EXPECT_TRUE(slot->has_value()) << "the coroutine is still waiting";
        return slot->has_value() ? std::move(**slot) : T{};
    }
};

// Events as the conformance view writes them: one compact JSON text each.
inline std::string view(const events::Event& event) { return encode::compact_json(events::simplified_event(event)); }

template <class Range>
std::vector<std::string> views(const Range& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(view(event));
    return out;
}

// A short line per event for the tables: the kinds the guard treats specially by name and
// fields, every other kind by its conformance view.
inline std::string brief(const events::Event& event) {
    using E = events::Event;
    auto tool = [](std::uint32_t index, const std::string& name, const std::optional<std::string>& ns, bool custom) {
        std::string out = std::to_string(index) + " " + name;
        if (ns) out += " ns=" + *ns;
        if (custom) out += " custom";
        return out;
    };
    if (const auto* e = event.get_if<E::TextDelta>()) return "text " + e->text;
    if (const auto* e = event.get_if<E::ProviderTextDelta>()) {
        return "ptext " + std::to_string(e->output_index) + " " + e->item_id + " " + e->text;
    }
    if (const auto* e = event.get_if<E::ToolCallStarted>()) return "start " + tool(e->index, e->name, e->namespace_, e->custom);
    if (const auto* e = event.get_if<E::ToolArgumentsDelta>()) return "args " + std::to_string(e->index) + " " + e->text;
    if (const auto* e = event.get_if<E::ToolCallCompleted>()) {
        return "done " + tool(e->index, e->call.name, e->call.namespace_, e->call.custom) + " " + e->call.raw_arguments;
    }
    if (const auto* e = event.get_if<E::ProviderOutputItemStarted>()) {
        return "item_start " + std::to_string(e->output_index) + " " + std::string(events::item_kind_name(e->item_type));
    }
    if (const auto* e = event.get_if<E::ProviderOutputItemCompleted>()) {
        return "item_done " + std::to_string(e->output_index) + " " + std::string(events::item_kind_name(e->item_type));
    }
    if (const auto* e = event.get_if<E::ServerToolUseStarted>()) return "server_start " + e->call_id;
    if (const auto* e = event.get_if<E::HostedToolItemStarted>()) return "hosted_start " + e->item_id;
    if (const auto* e = event.get_if<E::HostedToolItemCompleted>()) return "hosted_done " + e->item_id;
    if (const auto* e = event.get_if<E::CompletedAtStopSequence>()) return "stop " + e->stop_sequence;
    if (const auto* e = event.get_if<E::Failed>()) return "failed " + e->failure.safe_message;
    if (event.is<E::Completed>()) return "completed";
    if (event.is<E::Incomplete>()) return "incomplete";
    if (event.is<E::PausedTurn>()) return "paused";
    if (event.is<E::Usage>()) return "usage";
    return view(event);
}

template <class Range>
std::vector<std::string> briefs(const Range& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(brief(event));
    return out;
}

// The outcome of one pump step as a line: the event's brief line, "end" or "failure: <message>".
inline std::string outcome(const NextEvent& next) {
    if (!next) return "failure: " + next.error().safe_message;
    if (!*next) return "end";
    return brief(**next);
}

// Several runtime threads, as the server runs them.
class Threads {
public:
    Threads() : guard_(io.get_executor()) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Threads() {
        guard_.reset();
        // Aborted transfers finish their clean-up on the loop before it stops.
        test::eventually([this] { return io.stopped(); }, std::chrono::seconds(3));
        io.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// One server-sent event carrying the JSON text.
inline std::string sse(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

}  // namespace qvn::relay::testing
