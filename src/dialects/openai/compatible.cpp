#include "dialects/openai/compatible.hpp"

#include "dialects.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace qvn::dialects {
namespace openai::compatible {
namespace {

namespace bj = boost::json;

constexpr std::size_t kKeyNameChars = 32;
constexpr std::size_t kListedKeys = 8;

void append_hex(std::string& out, unsigned __int128 value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[32];
    std::size_t n = 0;
    do {
        buf[n++] = kHex[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    } while (value != 0);
    while (n > 0) out += buf[--n];
}

bool identifier_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::atomic<std::uint64_t> SYNTHESIZED_CALL_IDS{0};

std::string format_synthesized_call_id(std::uint32_t index, unsigned __int128 nanoseconds, std::uint64_t pid,
                                       std::uint64_t counter) {
    std::string id = "call_gw";
    id += std::to_string(index);
    id += '_';
    append_hex(id, nanoseconds);
    id += '_';
    append_hex(id, pid);
    id += '_';
    append_hex(id, counter);
    return id;
}

std::string synthesized_call_id(std::uint32_t index) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned __int128 nanoseconds = 0;
    if (now.tv_sec >= 0) {
        nanoseconds = static_cast<unsigned __int128>(static_cast<std::uint64_t>(now.tv_sec)) * 1'000'000'000u +
                      static_cast<std::uint64_t>(now.tv_nsec);
    }
    const std::uint64_t counter = SYNTHESIZED_CALL_IDS.fetch_add(1, std::memory_order_relaxed);
    return format_synthesized_call_id(index, nanoseconds, static_cast<std::uint64_t>(::getpid()), counter);
}

bool is_metadata_only_frame(const bj::object& frame) noexcept {
    static constexpr std::array<std::string_view, 14> kContentKeys = {
        "text",    "delta",      "error",      "output",     "detail",        "message",       "content",
        "refusal", "tool_calls", "completion", "candidates", "function_call", "finish_reason", "reasoning_content",
    };
    return std::none_of(frame.begin(), frame.end(), [](const auto& member) {
        std::string_view key(member.key().data(), member.key().size());
        return std::find(kContentKeys.begin(), kContentKeys.end(), key) != kContentKeys.end();
    });
}

std::expected<std::optional<std::string>, errors::Failure> wire_text(const bj::value* value, std::string_view label) {
    if (!value || value->is_null()) return std::optional<std::string>();
    if (const bj::string* text = value->if_string()) {
        return std::optional<std::string>(std::string(text->data(), text->size()));
    }
    std::string message(label);
    message += " must be text";
    return std::unexpected(malformed(message));
}

std::vector<std::string> frame_key_names(const bj::object& frame) {
    std::vector<std::string> names;
    names.reserve(frame.size());
    for (const auto& member : frame) {
        std::string_view key(member.key().data(), member.key().size());
        if (!key.empty() && std::all_of(key.begin(), key.end(), identifier_byte)) {
            names.emplace_back(key.substr(0, kKeyNameChars));
        } else {
            names.emplace_back("non-identifier");
        }
    }
    return names;
}

errors::Failure choices_must_be_array(const bj::object& frame) {
    std::vector<std::string> names = frame_key_names(frame);
    std::sort(names.begin(), names.end());
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kListedKeys; ++i) {
        if (i > 0) list += ", ";
        list += names[i];
    }
    if (names.empty()) list = "none";
    if (names.size() > kListedKeys) list += ", \u2026";
    return malformed("OpenAI-compatible choices must be an array (frame keys: " + list + ")");
}

}  // namespace openai::compatible

// ---- Content parts and reasoning text ----

std::expected<void, errors::Failure> Normalizer::push_reasoning_text(std::string_view text, Events& events) {
    if (text.empty()) return {};
    if (auto reserved = reserve_summary_bytes(text.size()); !reserved) return reserved;
    if (reasoning_content_route) {
        events.emplace_back(events::Event::ReasoningContentDelta{*reasoning_content_route, std::string(text)});
    } else {
        events.emplace_back(events::Event::ReasoningTextDelta{std::string(text)});
    }
    return {};
}

std::expected<void, errors::Failure> Normalizer::content_part_events(const boost::json::array& parts, Events& events) {
    using openai::compatible::wire_text;
    for (const auto& element : parts) {
        const auto* part = element.if_object();
        if (!part) return std::unexpected(malformed("OpenAI-compatible content part must be an object"));
        const auto* type_value = part->if_contains("type");
        const auto* type = type_value ? type_value->if_string() : nullptr;
        if (!type) continue;
        if (*type == "text") {
            auto text = wire_text(part->if_contains("text"), "OpenAI-compatible text part");
            if (!text) return std::unexpected(std::move(text.error()));
            if (*text && !(*text)->empty()) events.emplace_back(events::Event::TextDelta{std::move(**text)});
        } else if (*type == "thinking") {
            const auto* thinking = part->if_contains("thinking");
            if (!thinking || thinking->is_null()) continue;
            if (const auto* text = thinking->if_string()) {
                auto pushed = push_reasoning_text(std::string_view(text->data(), text->size()), events);
                if (!pushed) return pushed;
            } else if (const auto* pieces = thinking->if_array()) {
                for (const auto& piece_value : *pieces) {
                    const auto* piece = piece_value.if_object();
                    if (!piece) return std::unexpected(malformed("OpenAI-compatible thinking part must be an object"));
                    const auto* piece_type = piece->if_contains("type");
                    if (!piece_type || !piece_type->is_string() || piece_type->get_string() != "text") continue;
                    auto text = wire_text(piece->if_contains("text"), "OpenAI-compatible thinking text");
                    if (!text) return std::unexpected(std::move(text.error()));
                    if (!*text) continue;
                    auto pushed = push_reasoning_text(**text, events);
                    if (!pushed) return pushed;
                }
            } else {
                return std::unexpected(malformed("OpenAI-compatible thinking part must be text or an array"));
            }
        }
    }
    return {};
}

// ---- The compatible step is not built yet: every frame is refused. ----

StepResult Normalizer::feed_openai_compatible(const Frame&) {
    return std::unexpected(malformed("openai_compatible normalizer is not available"));
}

StepResult Normalizer::finish_openai_compatible_stream() {
    return std::unexpected(malformed("openai_compatible normalizer is not available"));
}

}  // namespace qvn::dialects
