#include "server/memory.hpp"

#include <malloc.h>

namespace qvn::memory {

bool should_release(const IdleInputs& inputs, std::uint64_t remembered, std::uint64_t current) {
    return inputs.admission->available() == inputs.permits && inputs.in_flight->value() == 0 && current != remembered;
}

void release_free_memory() { malloc_trim(0); }

boost::asio::awaitable<void> reclaim_when_idle(IdleInputs inputs, rt::BlockingPool& pool, rt::Duration period,
                                               std::function<void()> release) {
    if (!release) release = release_free_memory;
    std::uint64_t remembered = inputs.activity->load();
    while (true) {
        co_await rt::sleep_for(period);
        std::uint64_t current = inputs.activity->load();
        if (!should_release(inputs, remembered, current)) continue;
        co_await pool.run(release);  // its outcome does not matter
        remembered = current;
    }
}

}  // namespace qvn::memory
