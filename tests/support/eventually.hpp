// Waiting in tests for a condition another thread brings about: the wait ends as soon as it
// holds, and the bound only decides when the test has failed.
#pragma once
#include <chrono>
#include <thread>

namespace qvn::test {

inline constexpr std::chrono::milliseconds kEventBound{10'000};

// Whether `condition()` became true within the bound (checked every millisecond).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = kEventBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qvn::test
