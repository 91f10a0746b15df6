/*
 * Hands counted permits to coroutines in arrival order and parks those whose request does not fit.
 * The free count, the closed flag and the queue are guarded by one mutex. A request met at once
 * subtracts its own permits; for a parked one, serve_queue_locked subtracts them as it wakes the
 * ticket, and acquire_open only wraps them in a Permit on resuming. A Permit shares ownership of
 * the semaphore, and releasing it serves the queue again.
 */
#include "rt/semaphore.hpp"

#include "rt/race.hpp"

#include <algorithm>
#include <variant>

namespace qvn::rt {

namespace {
// The wake code that tells a queued waiter the semaphore closed.
constexpr int kClosedCode = 1;
}  // namespace

// The moved-from permit is left with a null semaphore_, so its destructor returns nothing and the
// count goes back once.
Permit::Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)), count_(other.count_) {
    other.count_ = 0;
}

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // Permits already held go back first; overwriting semaphore_ without this would lose them.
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
        // This permit may be the last owner, so the reset comes after give_back has unlocked the
        // semaphore's mutex.
        semaphore_->give_back(count_);
        semaphore_.reset();
        count_ = 0;
    }
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
    // Permits are built with shared_from_this, which throws unless a shared_ptr owns the
    // semaphore.
    return std::make_shared<Semaphore>(permits);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    // Cancelled waiters can linger in the queue until they are erased or reach the front, so they
    // are left out.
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
    if (closed_) return;
    while (!queue_.empty()) {
        auto& front = queue_.front();
        if (front.ticket->cancelled()) {
            queue_.pop_front();
            continue;
        }
        // Later, smaller requests wait too: with 2 free, a front waiter for 3 holds back one for
        // 1, so large requests are not starved.
        if (front.count > available_) return;
        // A wake that reports false granted nothing, so the permits stay free for the next waiter.
        if (front.ticket->wake()) available_ -= front.count;
        queue_.pop_front();
    }
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(mutex_);
    // Drops cancelled waiters from the front, which would otherwise make the queue look occupied
    // below.
    serve_queue_locked();
    if (closed_ || !queue_.empty() || n > available_) return std::nullopt;
    available_ -= n;
    return Permit(shared_from_this(), n);
}

void Semaphore::close() {
    std::deque<Waiter> woken;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        // Waiters already granted permits have left the queue, so the close reaches just those
        // still waiting.
        woken.swap(queue_);
    }
    // Woken outside the lock: a ticket's wake posts its waiter's resumption.
    for (auto& waiter : woken) waiter.ticket->wake(kClosedCode);
}

bool Semaphore::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire_open(std::size_t n) {
    auto ticket = park::new_ticket();
    {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::nullopt;
        serve_queue_locked();
        if (queue_.empty() && n <= available_) {
            available_ -= n;
            co_return Permit(shared_from_this(), n);
        }
        // Queued under the same lock as the check above, so a release cannot fall in between and
        // miss this waiter.
        queue_.push_back(Waiter{n, ticket});
    }
    auto woken = co_await park::wait(ticket);
    if (woken && *woken == kClosedCode) co_return std::nullopt;
    // The waker has already subtracted n; subtracting here would count it twice.
    if (woken) co_return Permit(shared_from_this(), n);
    {
        // Leaving the queue may unblock the waiters behind this one.
        std::lock_guard lock(mutex_);
        std::erase_if(queue_, [&](const Waiter& w) { return w.ticket == ticket; });
        // With 2 free, a cancelled front waiter for 5 was holding back one for 2, which is served
        // now.
        serve_queue_locked();
    }
    park::throw_cancelled();
}

boost::asio::awaitable<Permit> Semaphore::acquire(std::size_t n) {
    auto permit = co_await acquire_open(n);
    if (!permit) park::throw_cancelled();
    co_return std::move(*permit);
}

boost::asio::awaitable<std::expected<Permit, AcquireRefusal>> Semaphore::acquire_before(Instant deadline,
                                                                                     std::size_t n) {
    using Result = std::expected<Permit, AcquireRefusal>;
    if (closed()) co_return Result(std::unexpect, AcquireRefusal::closed);
    if (auto permit = try_acquire(n)) co_return Result(std::move(*permit));
    // try_acquire gives the same empty answer for full and closed, and a close may have come since
    // the first check.
    if (closed()) co_return Result(std::unexpect, AcquireRefusal::closed);
    if (deadline <= Clock::now()) co_return Result(std::unexpect, AcquireRefusal::deadline);
    auto won = co_await with_deadline(acquire_open(n), deadline);
    if (!won) co_return Result(std::unexpect, AcquireRefusal::deadline);
    // The outer layer is empty when the deadline won, the inner one when the semaphore closed.
    if (!*won) co_return Result(std::unexpect, AcquireRefusal::closed);
    co_return Result(std::move(**won));
}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire_until(Instant deadline, std::size_t n) {
    auto result = co_await acquire_before(deadline, n);
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
}

}  // namespace qvn::rt
