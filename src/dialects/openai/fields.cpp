/*
 * Reads single fields out of OpenAI Responses JSON objects and turns them into typed values or
 * labelled failures. The index and identity readers share one way of building a failure: the
 * caller supplies a label naming the field and the reader appends the rule that was broken.
 * Optional readers treat an absent key and JSON null alike, as no value, but still reject a value
 * of the wrong type. The functions hold no state, so they can be called in any order; the order
 * chosen by a caller only decides which failure is reported first.
 */
#include "dialects/openai/fields.hpp"

#include "dialects/step.hpp"
#include "events/tool_arguments.hpp"

#include <limits>

namespace qvn::dialects::openai {
namespace {

namespace bj = boost::json;

// Counted in characters rather than bytes. The failure text in openai_identity spells out 256
// itself, so the two must change together.
constexpr std::size_t kMaxIdentityChars = 256;

errors::Failure labelled(std::string_view label, std::string_view rest) {
    std::string message(label);
    message += rest;
    return malformed(message);
}

// A JSON integer from 0 to 9,223,372,036,854,775,807.
std::optional<std::uint64_t> persistable_count(const bj::value& value) noexcept {
    // Boost.JSON stores a parsed integer as int64 when it fits and keeps larger ones as uint64 and
    // fractions as double. So 7 passes, while -1, 7.0 and 9223372036854775808 give nothing.
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
}

}  // namespace

std::expected<std::uint32_t, errors::Failure> openai_index(const bj::object& object, std::string_view key,
                                                           std::string_view label) {
    const bj::value* value = object.if_contains(key);
    // An absent key and an unusable value both become an empty count and share one failure.
    auto count = value ? persistable_count(*value) : std::nullopt;
    if (!count) return std::unexpected(labelled(label, " must be a non-negative integer"));
    // Without this check the cast below would wrap: 4294967296 would become index 0 and address
    // another item.
    if (*count > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(labelled(label, " exceeds the supported range"));
    }
    return static_cast<std::uint32_t>(*count);
}

std::expected<std::string, errors::Failure> openai_identity(const bj::object& object, std::string_view key,
                                                            std::string_view label) {
    const bj::value* value = object.if_contains(key);
    const bj::string* text = value ? value->if_string() : nullptr;
    if (!text) return std::unexpected(labelled(label, " must be text"));
    std::string_view view(text->data(), text->size());
    // A text of 256 two-byte characters is 512 bytes long and still passes.
    const std::size_t chars = events::tool_arguments::char_count(view);
    if (chars < 1 || chars > kMaxIdentityChars) {
        return std::unexpected(labelled(label, " must contain between 1 and 256 characters"));
    }
    return std::string(view);
}

std::expected<std::optional<std::string>, errors::Failure> optional_openai_identity(const bj::object& object,
                                                                                    std::string_view key,
                                                                                    std::string_view label) {
    const bj::value* value = object.if_contains(key);
    // Empty text is not treated as absent: it goes on to openai_identity and fails the length
    // rule.
    if (!value || value->is_null()) return std::optional<std::string>();
    auto identity = openai_identity(object, key, label);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return std::optional<std::string>(std::move(*identity));
}

std::expected<std::optional<events::ProviderOutputItemStatus>, errors::Failure> openai_status(const bj::object& item) {
    const bj::value* value = item.if_contains("status");
    if (!value || value->is_null()) return std::optional<events::ProviderOutputItemStatus>();
    const bj::string* text = value->if_string();
    if (!text) return std::unexpected(malformed("OpenAI output item status must be text"));
    // The comparison is exact, so "Completed" or an unknown word ends in the failure below instead
    // of being read as no status.
    if (*text == "in_progress") return events::ProviderOutputItemStatus::in_progress;
    if (*text == "completed") return events::ProviderOutputItemStatus::completed;
    if (*text == "incomplete") return events::ProviderOutputItemStatus::incomplete;
    return std::unexpected(malformed("OpenAI output item status is invalid"));
}

std::expected<std::optional<events::MessagePhase>, errors::Failure> openai_message_phase(const bj::object& item) {
    const bj::value* value = item.if_contains("phase");
    if (!value || value->is_null()) return std::optional<events::MessagePhase>();
    const bj::string* text = value->if_string();
    if (!text) return std::unexpected(malformed("OpenAI assistant message phase must be text"));
    if (*text == "commentary") return events::MessagePhase::commentary;
    if (*text == "final_answer") return events::MessagePhase::final_answer;
    return std::unexpected(malformed("OpenAI assistant message phase is invalid"));
}

std::expected<std::optional<bj::object>, errors::Failure> optional_openai_caller(const bj::object& item,
                                                                                 std::string_view label) {
    const bj::value* value = item.if_contains("caller");
    if (!value || value->is_null()) return std::optional<bj::object>();
    // The result is a copy, so it can outlive the parsed frame it came from.
    if (const bj::object* caller = value->if_object()) return std::optional<bj::object>(*caller);
    return std::unexpected(labelled(label, " must be an object"));
}

std::optional<std::string> error_code_text(const bj::value& value) {
    if (const bj::string* text = value.if_string()) return std::string(text->data(), text->size());
    // A code of 429 becomes "429"; a boolean, a double or an object gives nothing.
    if (value.is_int64()) return std::to_string(value.get_int64());
    return std::nullopt;
}

std::optional<std::string> error_code_text(const bj::value* value) {
    // Takes the result of if_contains directly, so a missing key needs no check at the call.
    return value ? error_code_text(*value) : std::nullopt;
}

}  // namespace qvn::dialects::openai
