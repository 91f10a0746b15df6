// Threads for blocking work (memory release, media probing): a function runs off the runtime's
// worker threads and the awaiting coroutine resumes on its own executor with the result.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace qvn::rt {

class BlockingPool {
public:
    // threads == 0 means one per CPU, at least 2. Threads are named "qvn-blocking-<i>".
    explicit BlockingPool(std::size_t threads = 0);
    ~BlockingPool();  // waits for running jobs; jobs not yet started are dropped
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    std::size_t thread_count() const;

    // Runs fn on a pool thread and yields its result. An exception thrown by fn is caught on the
    // pool thread and yielded as its what() text. Not cancellable: fn always runs to its end.
    template <class F>
    boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run(F fn) {
        using R = std::invoke_result_t<F&>;
        std::optional<std::expected<R, std::string>> out;
        co_await run_erased([&fn, &out]() noexcept {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    out.emplace();
                } else {
                    out.emplace(fn());
                }
            } catch (const std::exception& e) {
                out.emplace(std::unexpected(std::string(e.what())));
            } catch (...) {
                out.emplace(std::unexpected(std::string("blocking job failed")));
            }
        });
        co_return std::move(*out);
    }

    // Stops the threads after their running jobs; later jobs are dropped (their waiters are
    // destroyed without resuming). Called by the destructor.
    void stop_and_join();

private:
    boost::asio::awaitable<void> run_erased(std::function<void()> job);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvn::rt
