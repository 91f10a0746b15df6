// Manual-reset event: set() from any thread wakes every waiter; waits after set() complete at
// once until reset().
#pragma once
#include "rt/park.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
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

    // Calls `call` on every set() from now on (at once when the event is set already), on the
    // setting thread under the event's lock: it must not touch the event. Until forgotten.
    std::uint64_t on_set(std::function<void()> call);
    void forget(std::uint64_t id);

private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::vector<std::shared_ptr<park::Ticket>> waiters_;
    // In the order of their ids; a forgotten one is emptied and dropped once half are empty, so
    // that an event many register with (the server's stop, once per open stream) stays cheap.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::size_t forgotten_ = 0;
    std::uint64_t next_callback_ = 0;
};

}  // namespace qvn::rt
