// A control plane for unit tests: answers each method from a script (a JSON text, a public
// error, a computed answer; after a delay or once a gate opens) and records every call with
// the thread it ran on, the batch it ran in and the instant it arrived, so a test can wait for
// the Nth call instead of guessing when it comes, and measure the pauses between calls. It can
// stand in for a host with one lock that a bridge thread holds for a whole batch.
#pragma once
#include "bridge/bridge.hpp"
#include "failures/errors.hpp"
#include "support/gate.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::test {

class FakeControlPlane final : public bridge::ControlPlane {
public:
    using Compute = std::function<bridge::Answer(const std::string& argument)>;

    // One scripted answer and when it is given.
    struct Reply {
        std::variant<std::string, errors::PublicError, Compute> outcome;
        std::chrono::milliseconds delay{0};
        std::shared_ptr<Gate> gate;
        bool lets_lock_go = false;

        static Reply text(std::string json) { return Reply{std::move(json)}; }
        static Reply error(errors::PublicError error) { return Reply{std::move(error)}; }
        static Reply computed(Compute compute) { return Reply{std::move(compute)}; }
        // Answers only after this long.
        Reply after(std::chrono::milliseconds wait) && {
            delay = wait;
            return std::move(*this);
        }
        // Answers only once the gate is released (the bridge thread blocks until then).
        Reply held_by(std::shared_ptr<Gate> holder) && {
            gate = std::move(holder);
            return std::move(*this);
        }
        // Lets the host lock go while it waits, as a host call blocked on I/O does.
        Reply letting_the_lock_go() && {
            lets_lock_go = true;
            return std::move(*this);
        }
    };

    struct Call {
        std::string method;
        std::string argument;
        std::thread::id thread;
        std::string thread_name;  // as the operating system keeps it (15 bytes at most)
        std::chrono::steady_clock::time_point at;  // when the call reached the control plane
        std::size_t batch = 0;                     // the batch it ran in, numbered from 1
    };

    // From now on a batch holds one lock, shared by all bridge threads, from batch_begins to
    // batch_ends, as the interpreter lock is held.
    FakeControlPlane& hold_lock_per_batch() {
        std::lock_guard lock(mutex_);
        holds_lock_ = true;
        return *this;
    }

    // Appends a reply for `method`: calls take the replies in order, the last one repeats. An
    // unscripted method answers the bridge's internal error, as a host raising would.
    FakeControlPlane& script(std::string method, Reply reply) {
        std::lock_guard lock(mutex_);
        scripts_[std::move(method)].push_back(std::move(reply));
        return *this;
    }

    void thread_started() override {
        std::lock_guard lock(mutex_);
        ++started_;
    }

    void thread_exiting() override {
        std::lock_guard lock(mutex_);
        ++exited_;
    }

    bool batch_begins() override {
        bool holds = false;
        {
            std::lock_guard lock(mutex_);
            holds = holds_lock_;
        }
        if (holds) host_lock_.lock();
        std::lock_guard lock(mutex_);
        current_batch_[std::this_thread::get_id()] = ++batches_;
        return holds;
    }

    void batch_ends() override {
        bool holds = false;
        {
            std::lock_guard lock(mutex_);
            holds = holds_lock_;
        }
        if (holds) host_lock_.unlock();
    }

    bridge::Answer invoke(std::string_view method, std::string& argument) override {
        std::optional<Reply> reply;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{std::string(method), argument, std::this_thread::get_id(), current_thread_name(),
                                  std::chrono::steady_clock::now(), current_batch_[std::this_thread::get_id()]});
            max_running_ = std::max(max_running_, ++running_);
            auto it = scripts_.find(std::string(method));
            if (it != scripts_.end() && !it->second.empty()) {
                auto& replies = it->second;
                const std::size_t taken = taken_[it->first]++;
                reply = replies[std::min(taken, replies.size() - 1)];
            }
        }
        changed_.notify_all();
        bridge::Answer answer = std::unexpected(bridge::internal_bridge_error());
        if (reply) {
            if (reply->lets_lock_go) host_lock_.unlock();
            if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
            if (reply->gate) reply->gate->wait();
            if (reply->lets_lock_go) host_lock_.lock();
            answer = std::visit(
                [&](auto& outcome) -> bridge::Answer {
                    using T = std::decay_t<decltype(outcome)>;
                    if constexpr (std::is_same_v<T, std::string>) return outcome;
                    else if constexpr (std::is_same_v<T, errors::PublicError>) return std::unexpected(outcome);
                    else return outcome(argument);
                },
                reply->outcome);
        }
        {
            std::lock_guard lock(mutex_);
            --running_;
            ++finished_;
        }
        changed_.notify_all();
        return answer;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> methods() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& call : calls_) out.push_back(call.method);
        return out;
    }
    // The Nth call (from 1) once it has begun, or nothing when it does not come within the bound.
    std::optional<Call> wait_for_call(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return calls_.size() >= n; })) return std::nullopt;
        return calls_[n - 1];
    }
    // Whether N calls have returned their answers within the bound.
    bool wait_for_finished(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return finished_ >= n; });
    }

    int running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int max_running() const {
        std::lock_guard lock(mutex_);
        return max_running_;
    }
    int threads_started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int threads_exited() const {
        std::lock_guard lock(mutex_);
        return exited_;
    }
    std::size_t batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    static std::string current_thread_name() {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return name;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::mutex host_lock_;
    bool holds_lock_ = false;
    std::size_t batches_ = 0;
    std::map<std::thread::id, std::size_t> current_batch_;  // the batch each thread runs
    std::map<std::string, std::vector<Reply>> scripts_;
    std::map<std::string, std::size_t> taken_;
    std::vector<Call> calls_;
    int running_ = 0;
    int max_running_ = 0;
    std::size_t finished_ = 0;
    int started_ = 0;
    int exited_ = 0;
};

}  // namespace qvn::test
