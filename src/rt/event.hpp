// Manual-reset event: set() from any thread wakes every waiter; waits after set() complete at
// once until reset().
#pragma once
#include "rt/park.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace qvn::rt {

class Event {
public:
    void set();
    void reset();
    bool is_set() const;
    // Completes once the event is set. Cancel-safe.
    boost::asio::awaitable<void> wait();

private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::vector<std::shared_ptr<park::Ticket>> waiters_;
};

}  // namespace qvn::rt
