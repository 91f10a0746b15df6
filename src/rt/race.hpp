// Racing two awaitables: both start, the first to finish decides, the other is cancelled and
// awaited before the race returns. When both have finished by the time the race looks, the FIRST
// argument wins and the second's result is dropped.
#pragma once
#include "rt/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qvn::rt {

namespace detail {
// Runs both; yields 0 or 1 for the winner (0 on ties). The winner's exception is rethrown.
boost::asio::awaitable<int> race_erased(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> op, std::optional<RaceValue<T>>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out.emplace();
    } else {
        out.emplace(co_await std::move(op));
    }
}
}  // namespace detail

// Index 0 holds the first awaitable's result, index 1 the second's (void becomes std::monostate).
// Each operation must be cancellable (or finish on its own soon): the race waits for the loser.
template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(boost::asio::awaitable<A> first,
                                                                                        boost::asio::awaitable<B> second) {
    std::optional<detail::RaceValue<A>> a;
    std::optional<detail::RaceValue<B>> b;
    int winner = co_await detail::race_erased(detail::run_into(std::move(first), a), detail::run_into(std::move(second), b));
    using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
    if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*a));
    co_return Result(std::in_place_index<1>, std::move(*b));
}

// The operation's result, or nullopt when the deadline passes first (the operation is then
// cancelled). An operation that finishes exactly as the deadline fires wins.
template <class T>
boost::asio::awaitable<std::optional<detail::RaceValue<T>>> with_deadline(boost::asio::awaitable<T> op, Instant deadline) {
    auto result = co_await race(std::move(op), sleep_until(deadline));
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}

}  // namespace qvn::rt
