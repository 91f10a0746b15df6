// Idle memory release: once the gateway turns idle after serving, return free heap memory
// to the operating system, off the runtime's worker threads.
#pragma once
#include "rt/blocking_pool.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qvn::memory {

struct IdleInputs {
    std::shared_ptr<rt::Semaphore> admission;
    std::size_t permits = 1;
    std::shared_ptr<rt::TaskCounter> in_flight;
    std::shared_ptr<std::atomic<std::uint64_t>> activity;
};

// The release rule of one round: every permit free, nothing in flight, activity changed.
bool should_release(const IdleInputs& inputs, std::uint64_t remembered, std::uint64_t current);

// The rounds of the release loop, with the activity seen at the last release.
class IdleReclaimer {
public:
    // Without `release`, release_free_memory.
    IdleReclaimer(IdleInputs inputs, rt::BlockingPool& pool, std::function<void()> release = {});
    // One round: when should_release holds, the release runs on the pool (its outcome does not
    // matter) and the activity it answered is remembered. Whether it released.
    boost::asio::awaitable<bool> round();

private:
    IdleInputs inputs_;
    rt::BlockingPool& pool_;
    std::function<void()> release_;
    std::uint64_t remembered_;
};

// Runs until the runtime shuts down: a round every `period`.
boost::asio::awaitable<void> reclaim_when_idle(IdleInputs inputs, rt::BlockingPool& pool,
                                               rt::Duration period = std::chrono::seconds(5),
                                               std::function<void()> release = {});

void release_free_memory();

}  // namespace qvn::memory
