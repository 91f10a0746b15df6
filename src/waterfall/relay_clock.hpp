// The relay's clock: the monotonic time its deadlines are read against and the timer its waits
// end on. Relays use the steady clock; tests put a clock of their own in its place.
#pragma once
#include "rt/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qvn::relay {

class Timekeeper {
public:
    virtual ~Timekeeper() = default;
    virtual rt::Instant now() const = 0;
    // Completes once now() has reached the instant (at once for one already passed).
    // Cancellable per operation.
    virtual boost::asio::awaitable<void> sleep_until(rt::Instant deadline) const = 0;
};

// The steady clock and Asio's timers; one shared instance.
std::shared_ptr<const Timekeeper> steady_timekeeper();

}  // namespace qvn::relay
