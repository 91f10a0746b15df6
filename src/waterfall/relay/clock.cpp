/*
 * Implements the relay's clock on the steady clock, with each alarm owning one Asio timer whose
 * lifetime is the alarm's.
 */
#include "waterfall/relay/clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace qvn::relay {

namespace {

class SteadyAlarm final : public Alarm {
public:
    SteadyAlarm(const boost::asio::any_io_executor& executor, rt::Instant deadline, std::function<void()> ring)
        // A far deadline is capped so that the timer's own arithmetic cannot overflow.
        : timer_(executor, rt::deadline_after(rt::remaining(deadline))) {
        // Destroying the timer cancels the wait, which then completes with an error, so a dropped
        // alarm does not ring. Even for a passed deadline the handler runs through the executor,
        // not inside this constructor.
        timer_.async_wait([ring = std::move(ring)](const boost::system::error_code& error) {
            if (!error) ring();
        });
    }

private:
    boost::asio::steady_timer timer_;
};

class SteadyTimekeeper final : public Timekeeper {
public:
    rt::Instant now() const override { return rt::Clock::now(); }
    std::unique_ptr<Alarm> alarm(rt::Instant deadline, std::function<void()> ring,
                                 const boost::asio::any_io_executor& executor) const override {
        return std::make_unique<SteadyAlarm>(executor, deadline, std::move(ring));
    }
};

}  // namespace

std::shared_ptr<const Timekeeper> steady_timekeeper() {
    // Initialised once even when threads race to the first call.
    static const auto instance = std::make_shared<const SteadyTimekeeper>();
    return instance;
}

}  // namespace qvn::relay
