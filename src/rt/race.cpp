/*
 * Runs two coroutines on the caller's executor, cancels the other once one ends, and turns
 * completion order and errors into a winning index or an exception.
 */
#include "rt/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace qvn::rt::detail {

namespace asio = boost::asio;

asio::awaitable<int> race_erased(asio::awaitable<void> first, asio::awaitable<void> second) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, first_error, second_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                                         asio::co_spawn(executor, std::move(second), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The group has waited for both. The first argument wins when it finished without error too.
    int winner = static_cast<int>(order[0]);
    // With order {1, 0} and no first_error this yields 0, and second_error is dropped even if set.
    if (winner == 1 && !first_error) winner = 0;
    if (winner == 0 && first_error) std::rethrow_exception(first_error);
    // Here first_error is set too, usually by the cancellation, and is deliberately not reported.
    if (winner == 1 && second_error) std::rethrow_exception(second_error);
    co_return winner;
}

}  // namespace qvn::rt::detail
