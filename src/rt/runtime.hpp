// The multi-threaded runtime: one io_context per worker thread, one worker per CPU, a blocking
// pool, and a blocking entry that drives one coroutine to completion from an outside thread.
// What runs on a worker's context stays on that worker's thread, so a connection's reads,
// handler steps and writes never change threads and its completions need no lock hand-off.
#pragma once
#include "rt/blocking_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qvn::rt {

// How long a worker that ran out of work keeps polling for more before it sleeps: what arrives
// within it (a provider's bytes, a kept-alive client's next request) is picked up without the
// wake-up of a sleeping thread. Past it an idle worker sleeps and uses no CPU.
inline constexpr std::chrono::microseconds kWorkerSpin{150};
// The same while a task of the worker awaits a call handed off the runtime (park::HandOff): the
// thread answering it may wait for this very CPU, which a longer poll would keep from it.
inline constexpr std::chrono::microseconds kWorkerSpinHandedOff{50};

// Whether every worker of the runtimes in the process is running work (none is polling for more
// or asleep): the cores they run on are all taken, and a thread that spins while it waits for
// something only takes CPU from them. False while no runtime runs. A hint, read without a lock.
bool every_worker_busy();

class Runtime {
public:
    // workers == 0: one per CPU the process may run on (cpus::available). Worker threads are
    // named "qvn-worker-<i>".
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0,
                     std::chrono::microseconds spin = kWorkerSpin,
                     std::chrono::microseconds handed_off_spin = kWorkerSpinHandedOff);
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // One worker's io_context (or its executor), the workers taken in turn, so that tasks
    // started through them spread over the workers. Each is run by one thread only.
    boost::asio::io_context& context();
    boost::asio::any_io_executor executor();
    // Every worker's executor, worker i at index i.
    std::vector<boost::asio::any_io_executor> executors();
    BlockingPool& blocking();
    std::size_t worker_count() const;

    // Runs task on a new strand and blocks the calling thread (not a worker) until it ends.
    // An exception ending the task is returned as its what() text.
    template <class T>
    std::expected<T, std::string> block_on(boost::asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            if (auto error = block_on_erased(std::move(task))) return std::unexpected(*error);
            return {};
        } else {
            std::optional<T> out;
            if (auto error = block_on_erased(store(std::move(task), out))) return std::unexpected(*error);
            return std::move(*out);
        }
    }

    // Stops the workers, drops the blocking jobs not yet started, then destroys every task still
    // pending or parked (releasing what they hold) and the io_contexts. Idempotent; executors of
    // this runtime must not be used afterwards.
    void shutdown();

private:
    template <class T>
    static boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }
    std::optional<std::string> block_on_erased(boost::asio::awaitable<void> task);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvn::rt
