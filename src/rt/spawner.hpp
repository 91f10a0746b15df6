// An executor kept past the code that took it: work that must outlive its owner (a released
// guard telling the control plane) is started on the runtime the owner ran on, from any thread,
// and refused once that runtime has stopped or gone, without touching its freed context.
#pragma once
#include "rt/tracked.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace qvn::rt {

class Spawner {
public:
    // Refuses everything.
    Spawner() = default;
    // Takes the executor's context while it runs (its life is followed from then on).
    explicit Spawner(boost::asio::any_io_executor executor);

    // Starts the task on a new strand, counted in `counter` (raised before the task is queued),
    // and yields true. When the runtime has stopped or gone, the task is destroyed unstarted,
    // the counter is left alone and the result is false. Never throws.
    bool spawn(std::shared_ptr<TaskCounter> counter, boost::asio::awaitable<void> task) const noexcept;

    // Queues `work` on the executor itself (no task, no strand of its own), with the refusal
    // `spawn` has; an exception leaving `work` is reported as a failed detached task's is.
    bool post(std::function<void()> work) const noexcept;

    // Whether a spawn would now start its task.
    bool running() const noexcept;

    struct Life;

private:
    bool accepting() const noexcept;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<Life> life_;
    // Only looked at while `life_` says the context is alive.
    boost::asio::io_context* io_context_ = nullptr;
};

}  // namespace qvn::rt
