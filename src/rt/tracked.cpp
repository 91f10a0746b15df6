/*
 * Runs coroutines detached, each on a new strand, and can count them in a shared TaskCounter.
 * spawn_tracked raises the count through a Guard that moves into the frame of run_counted, so the
 * count belongs to the task from then on. Both spawn functions pass report_detached_failure as the
 * completion handler, which receives the exception that ended the task, or null.
 */
#include "rt/tracked.hpp"

#include "json/diag.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace qvn::rt {

namespace asio = boost::asio;

// A null counter is accepted and makes a guard that counts nothing.
TaskCounter::Guard::Guard(std::shared_ptr<TaskCounter> counter) : counter_(std::move(counter)) {
    if (counter_) counter_->add();
}

TaskCounter::Guard& TaskCounter::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Gives up the count held so far; the one taken from other changes owner without touching
        // the number.
        if (counter_) counter_->sub();
        counter_ = std::move(other.counter_);
    }
    return *this;
}

TaskCounter::Guard::~Guard() {
    if (counter_) counter_->sub();
}

namespace {

// The guard lives in the coroutine frame, so the count drops however the frame ends.
asio::awaitable<void> run_counted(TaskCounter::Guard guard, asio::awaitable<void> task) {
    (void)guard;
    co_await std::move(task);
}

}  // namespace

void report_detached_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Asio reports a cancelled operation with this code. This handler must precede the
        // std::exception one, which would also match a system_error and log the cancellation.
        if (e.code() == asio::error::operation_aborted) return;
        auto line = diag::event("detached_task_failed");
        line["error"] = e.what();
        diag::write(line);
    } catch (const std::exception& e) {
        auto line = diag::event("detached_task_failed");
        line["error"] = e.what();
        diag::write(line);
    } catch (...) {
        diag::write(diag::event("detached_task_failed"));
    }
}

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    if (const auto* plain = executor.target<Plain>()) return asio::make_strand(*plain);
    if (const auto* strand = executor.target<asio::strand<Plain>>()) return asio::make_strand(strand->get_inner_executor());
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        // Recurses because the inner executor may itself hold a strand: a strand around a strand
        // of an io_context ends as one new strand on that io_context.
        return new_strand(strand->get_inner_executor());
    }
    return asio::make_strand(executor);
}

void spawn_tracked(asio::any_io_executor executor, std::shared_ptr<TaskCounter> counter, asio::awaitable<void> task) {
    // Counted before co_spawn, so a reader never sees the task queued but uncounted; if spawning
    // throws, destroying the guard lowers the count again.
    TaskCounter::Guard guard(std::move(counter));
    asio::co_spawn(new_strand(executor), run_counted(std::move(guard), std::move(task)), report_detached_failure);
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task) {
    asio::co_spawn(new_strand(executor), std::move(task), report_detached_failure);
}

}  // namespace qvn::rt
