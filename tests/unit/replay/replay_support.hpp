// Shared pieces of the replay store tests: a clock the test moves by hand, a single-threaded
// io_context driven until a task ends, and short builders of keys and responses.
#pragma once
#include "replay/replay.hpp"
#include "rt/park.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace qvn::test {

namespace asio = boost::asio;

// The monotonic time the store reads, moved only by the test.
struct ManualClock {
    rt::Instant base = rt::Clock::now();
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);

    replay::NowFunction function() const {
        return [base = base, offset = offset] { return base + rt::Duration(offset->load()); };
    }
    void advance(rt::Duration by) { offset->fetch_add(by.count()); }
};

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

inline asio::awaitable<void> run_void(asio::awaitable<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

// One thread runs everything: a test sees the store between steps exactly as the steps left it.
class Loop {
public:
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() {
        // Waits a test left parked release what they hold before the context goes.
        rt::park::abandon_parked(io);
    }

    // Runs ready work until none is left.
    void drain() {
        while (io.poll() > 0) {
        }
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        asio::co_spawn(io, store_into(std::move(task), &out), asio::detached);
        drain();
        if (!out) throw std::runtime_error("the task is still waiting");
        return std::move(*out);
    }
    void run(asio::awaitable<void> task) {
        bool done = false;
        asio::co_spawn(io, run_void(std::move(task), &done), asio::detached);
        drain();
        if (!done) throw std::runtime_error("the task is still waiting");
    }
    // Starts a task and runs it as far as it goes now.
    template <class T>
    void start(asio::awaitable<T> task, std::optional<T>* out) {
        asio::co_spawn(io, store_into(std::move(task), out), asio::detached);
        drain();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
};

// A key of the caller operation `operation`: the canonical digest tells request bodies apart,
// the guardrail revision is optional.
inline replay::ReplayKey key_of(std::string operation, std::string canonical = "body-1",
                                std::optional<std::string> revision = std::nullopt) {
    return replay::ReplayKey{"org_1",   "ident_1", "rev_1", "chat_completions", "op-" + std::move(operation),
                             std::move(canonical), std::move(revision)};
}

inline constexpr std::string_view kJsonType = "application/json";

// A response whose budget size is exactly `size` bytes (at least the content type's length).
inline replay::CachedResponse response_of_size(std::uint64_t size, char fill = 'x') {
    if (size < kJsonType.size()) throw std::invalid_argument("a response is at least its content type");
    replay::CachedResponse response;
    response.content_type = std::string(kJsonType);
    response.body.assign(size - kJsonType.size(), fill);
    return response;
}

inline const char* claim_kind(const replay::Claim& claim) {
    if (std::holds_alternative<replay::Claim::Owner>(claim.outcome)) return "owner";
    if (std::holds_alternative<replay::Claim::Join>(claim.outcome)) return "join";
    return "replay";
}

}  // namespace qvn::test
