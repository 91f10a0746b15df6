// The relay's clock: the monotonic time its deadlines are read against and the alarms its waits
// end on. Relays use the steady clock; tests put a clock of their own in its place.
#pragma once
#include "rt/time.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace qvn::relay {

// Dropping an alarm stops it; a ring already under way may still complete.
class Alarm {
public:
    virtual ~Alarm() = default;
};

class Timekeeper {
public:
    virtual ~Timekeeper() = default;
    virtual rt::Instant now() const = 0;
    // Calls `ring` once now() has reached the deadline (at once for one already passed), on the
    // executor or on the thread that moves the clock, unless the alarm is dropped first.
    virtual std::unique_ptr<Alarm> alarm(rt::Instant deadline, std::function<void()> ring,
                                         const boost::asio::any_io_executor& executor) const = 0;
};

// The steady clock and Asio's timers; one shared instance.
std::shared_ptr<const Timekeeper> steady_timekeeper();

}  // namespace qvn::relay
