#include "rt/semaphore.hpp"

#include "rt/race.hpp"

#include <algorithm>

namespace qvn::rt {

Permit::Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)), count_(other.count_) {
    other.count_ = 0;
}

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
        count_ = other.count_;
        other.count_ = 0;
    }
    return *this;
}

Permit::~Permit() {
    release();
}

void Permit::release() {
    if (semaphore_) {
        semaphore_->give_back(count_);
        semaphore_.reset();
        count_ = 0;
    }
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
    return std::make_shared<Semaphore>(permits);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), [](const Waiter& w) { return !w.ticket->cancelled(); }));
}

void Semaphore::give_back(std::size_t n) {
    std::lock_guard lock(mutex_);
    available_ += n;
    serve_queue_locked();
}

// Hands permits to the waiters at the front for as long as they fit. A waiter that was cancelled
// meanwhile is skipped, so its place never blocks those behind it.
void Semaphore::serve_queue_locked() {
    while (!queue_.empty()) {
        auto& front = queue_.front();
        if (front.ticket->cancelled()) {
            queue_.pop_front();
            continue;
        }
        if (front.count > available_) return;
        if (front.ticket->wake()) available_ -= front.count;
        queue_.pop_front();
    }
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(mutex_);
    serve_queue_locked();
    if (!queue_.empty() || n > available_) return std::nullopt;
    available_ -= n;
    return Permit(shared_from_this(), n);
}

boost::asio::awaitable<Permit> Semaphore::acquire(std::size_t n) {
    auto ticket = std::make_shared<park::Ticket>();
    {
        std::lock_guard lock(mutex_);
        serve_queue_locked();
        if (queue_.empty() && n <= available_) {
            available_ -= n;
            co_return Permit(shared_from_this(), n);
        }
        queue_.push_back(Waiter{n, ticket});
    }
    auto woken = co_await park::wait(ticket);
    if (woken) co_return Permit(shared_from_this(), n);
    {
        // Leaving the queue may unblock the waiters behind this one.
        std::lock_guard lock(mutex_);
        std::erase_if(queue_, [&](const Waiter& w) { return w.ticket == ticket; });
        serve_queue_locked();
    }
    park::throw_cancelled();
}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire_until(Instant deadline, std::size_t n) {
    if (auto permit = try_acquire(n)) co_return std::move(*permit);
    if (deadline <= Clock::now()) co_return std::nullopt;
    co_return co_await with_deadline(acquire(n), deadline);
}

}  // namespace qvn::rt
