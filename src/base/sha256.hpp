// SHA-256 through libcrypto, with the algorithm fetched once and a context kept per thread.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace qvn::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// The digest of the parts written one after the other; nothing only when libcrypto cannot
// allocate.
std::optional<Digest> of(std::span<const std::string_view> parts);
inline std::optional<Digest> of(std::initializer_list<std::string_view> parts) {
    return of(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace qvn::sha256
