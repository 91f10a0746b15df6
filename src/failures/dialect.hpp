// The provider dialect a deployment names. It lives with the failures because the reading of a
// provider's error answer depends on it; the normalizers (dialects/) are its main users.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::dialects {

class Dialect {
public:
    // The number of each value is fixed: it is the dialect's place in the configuration list.
    enum Value : std::uint8_t {
        openai_responses = 0,
        anthropic_messages = 1,
        openai_compatible = 2,
        gemini_generate_content = 3,
        bedrock_converse_stream = 4,
        veltrane_orbitalis = 5,
    };
    static constexpr std::size_t kCount = 6;

    constexpr Dialect(Value value) noexcept : value_(value) {}  // NOLINT: a value converts implicitly

    // Exact, case-sensitive match of the six names.
    static std::optional<Dialect> from_str(std::string_view text) noexcept;
    static constexpr std::array<Value, kCount> all() noexcept {
        return {openai_responses,        anthropic_messages,      openai_compatible,
                gemini_generate_content, bedrock_converse_stream, veltrane_orbitalis};
    }

    // The configuration name ("openai_responses", ...).
    std::string_view name() const noexcept;
    constexpr Value value() const noexcept { return value_; }
    constexpr operator Value() const noexcept { return value_; }  // NOLINT: usable in switch

private:
    Value value_;
};

}  // namespace qvn::dialects
