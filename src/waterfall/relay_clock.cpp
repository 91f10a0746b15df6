#include "waterfall/relay_clock.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qvn::relay {

namespace {

class SteadyTimekeeper final : public Timekeeper {
public:
    rt::Instant now() const override { return rt::Clock::now(); }
    boost::asio::awaitable<void> sleep_until(rt::Instant deadline) const override {
        co_await rt::sleep_until(deadline);
    }
};

}  // namespace

std::shared_ptr<const Timekeeper> steady_timekeeper() {
    static const auto instance = std::make_shared<const SteadyTimekeeper>();
    return instance;
}

}  // namespace qvn::relay
