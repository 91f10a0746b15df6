// Tests on eight bytes at once, for scanners that skip long runs of plain text. Each answers
// exactly whether some byte of the word qualifies (which one is left to a byte loop).
#pragma once
#include <cstdint>
#include <cstring>

namespace qvn::swar {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Eight bytes from `p`, in memory order.
inline std::uint64_t load(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Nonzero when a byte of `w` is below `n` (n at most 0x80).
constexpr std::uint64_t below(std::uint64_t w, unsigned char n) noexcept { return (w - kOnes * n) & ~w & kHigh; }

// Nonzero when a byte of `w` equals `c`.
constexpr std::uint64_t equal(std::uint64_t w, unsigned char c) noexcept { return below(w ^ (kOnes * c), 1); }

// Nonzero when a byte of `w` is an ASCII uppercase letter (A to Z). Sums over seven-bit bytes
// never carry into the next byte.
constexpr std::uint64_t upper(std::uint64_t w) noexcept {
    const std::uint64_t low7 = w & ~kHigh;
    const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');      // high bit: at least 'A'
    const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);  // high bit: past 'Z'
    return from_a & ~past_z & ~w & kHigh;
}

// Nonzero when a byte of `w` is 0x80 or above.
constexpr std::uint64_t high(std::uint64_t w) noexcept { return w & kHigh; }

}  // namespace qvn::swar
