/*
 * Returns free heap memory to the system once serving has gone quiet: a timer loop calls round,
 * which releases only if the activity counter has moved since the last release.
 */
#include "server/memory.hpp"

#include <malloc.h>

namespace qvn::memory {

bool should_release(const IdleInputs& inputs, std::uint64_t remembered, std::uint64_t current) {
    return inputs.admission->available() == inputs.permits && inputs.in_flight->value() == 0 && current != remembered;
}

void release_free_memory() { malloc_trim(0); }

// remembered_ starts at the counter's present value, so a process that has served nothing yet
// releases nothing.
IdleReclaimer::IdleReclaimer(IdleInputs inputs, rt::BlockingPool& pool, std::function<void()> release)
    : inputs_(std::move(inputs)),
      pool_(pool),
      release_(release ? std::move(release) : std::function<void()>(release_free_memory)),
      remembered_(inputs_.activity->load()) {}

boost::asio::awaitable<bool> IdleReclaimer::round() {
    std::uint64_t current = inputs_.activity->load();
    if (!should_release(inputs_, remembered_, current)) co_return false;
    co_await pool_.run(release_);  // its outcome does not matter
    // Stores the value read before the release, so activity that arrived while the pool worked
    // still counts as new next round.
    remembered_ = current;
    co_return true;
}

boost::asio::awaitable<void> reclaim_when_idle(IdleInputs inputs, rt::BlockingPool& pool, rt::Duration period,
                                               std::function<void()> release) {
    IdleReclaimer reclaimer(std::move(inputs), pool, std::move(release));
    while (true) {
        co_await rt::sleep_for(period);
        co_await reclaimer.round();
    }
}

}  // namespace qvn::memory
