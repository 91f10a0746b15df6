// The Anthropic Messages dialect: its step's own state.
#pragma once
#include <cstdint>
#include <optional>

namespace qvn::dialects::anthropic {

// The provider's usage counts as the stream reports them.
struct DialectState {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::uint64_t cache_read_tokens = 0;
    std::optional<std::uint64_t> cache_write_tokens;
    std::optional<std::uint64_t> cache_write_1h_tokens;
};

}  // namespace qvn::dialects::anthropic
