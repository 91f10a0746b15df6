/*
 * Turns a timer callback into an awaitable: the alarm sends on a one-shot channel, and the
 * coroutine waits on its receiver.
 */
#include "waterfall/ladder/attempt_context.hpp"

#include "rt/oneshot.hpp"

#include <boost/asio/this_coro.hpp>

namespace qvn::waterfall {

boost::asio::awaitable<void> sleep_until(const relay::Timekeeper& clock, rt::Instant deadline) {
    if (clock.now() >= deadline) co_return;
    auto [sender, receiver] = rt::oneshot::make<bool>();
    // The alarm's callback is copyable; the one-shot sender is not.
    auto slot = std::make_shared<rt::oneshot::Sender<bool>>(std::move(sender));
    const auto executor = co_await boost::asio::this_coro::executor;
    // Kept in a named local so that the alarm lives in the coroutine frame until the receive ends.
    const auto alarm = clock.alarm(deadline, [slot] { slot->send(true); }, executor);
    co_await receiver.receive();
}

}  // namespace qvn::waterfall
