#include "rt/event.hpp"

namespace qvn::rt {

void Event::set() {
    std::vector<std::shared_ptr<park::Ticket>> wake;
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        wake.swap(waiters_);
    }
    for (auto& t : wake) t->wake();
}

void Event::reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

boost::asio::awaitable<void> Event::wait() {
    auto ticket = park::new_ticket();
    {
        std::lock_guard lock(mutex_);
        if (set_) co_return;
        waiters_.push_back(ticket);
    }
    if (!co_await park::wait(ticket)) {
        std::lock_guard lock(mutex_);
        std::erase(waiters_, ticket);
        park::throw_cancelled();
    }
}

}  // namespace qvn::rt
