// Saturating unsigned arithmetic for counts and byte budgets read from outside: results stop at
// the type's maximum instead of wrapping.
#pragma once
#include <cstdint>
#include <limits>

namespace qvn::saturating {

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a == 0 || b == 0) return 0;
    return a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace qvn::saturating
