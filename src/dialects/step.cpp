/*
 * Builds the failures that dialect steps return and turns provider text into bounded values. Bad
 * frames and members of the wrong type both go through malformed, so either one makes the request
 * eligible for failover. provider_error_detail reduces a provider's error code and message to one
 * short line, which log_provider_declared_failure can then write. Nothing is kept between calls.
 */
#include "dialects/step.hpp"

#include "base/utf8.hpp"
#include "json/diag.hpp"
#include "json/reader.hpp"
#include "failures/param_attribution.hpp"

#include <algorithm>

namespace qvn::dialects {
namespace {

namespace bj = boost::json;

constexpr std::size_t kDetailChars = 240;

// Tab, line feed and U+0085 are control characters as well as white space.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The first `chars` Unicode scalar values of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t chars) noexcept {
    // at counts bytes and n counts characters, so the cut falls between characters: 240 characters
    // of three bytes each keep 720 bytes.
    std::size_t at = 0;
    std::size_t n = 0;
    while (at < s.size() && n < chars) {
        at += utf8::decode_lenient(s, at).second;
        ++n;
    }
    return s.substr(0, at);
}

}  // namespace

errors::Failure malformed(std::string_view message) {
    auto failure = errors::Failure::make(errors::FailureClass::malformed_response, std::string(message));
    failure.failover_eligible = true;
    return failure;
}

errors::Failure response_limit_failure() {
    auto failure = errors::Failure::make(errors::FailureClass::provider_internal, std::string(kResponseLimitMessage));
    failure.unrecoverable = true;
    return failure;
}

errors::Failure refusal_failure() {
    return errors::Failure::make(errors::FailureClass::refusal, std::string(errors::kRefusedMessage));
}

std::expected<bj::object, errors::Failure> parse_object(std::string_view data) {
    auto parsed = json::parse_lenient(data);
    if (!parsed) {
        const std::string& reason = parsed.error().message;
        auto line = diag::event("malformed_stream_frame");
        // The line and the failure message take only the size and the parser's reason from here;
        // data itself is not copied into either.
        line.emplace("bytes", static_cast<std::uint64_t>(data.size()));
        line.emplace("reason", reason);
        diag::write(line);
        std::string message = "provider stream event is not valid JSON: ";
        message += reason;
        message += " (";
        message += std::to_string(data.size());
        message += " bytes)";
        return std::unexpected(malformed(message));
    }
    if (!parsed->is_object()) return std::unexpected(malformed("provider stream event must be a JSON object"));
    return std::move(parsed->get_object());
}

std::expected<std::string, errors::Failure> optional_text(const bj::object& object, std::string_view key,
                                                          std::string_view label) {
    const bj::value* value = object.if_contains(key);
    if (!value || value->is_null()) return std::string();
    // Built from pointer and size, so a NUL inside the text does not end it.
    if (const auto* text = value->if_string()) return std::string(text->data(), text->size());
    std::string message(label);
    message += " must be text";
    return std::unexpected(malformed(message));
}

std::string bounded_wire_token(std::string_view text) {
    // The size test comes first, so a long text is refused without a scan. The ranges are spelled
    // out to stay independent of the locale: "rate_limit" passes, "rate limit" does not.
    const bool ok = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    return ok ? std::string(text) : std::string("non-identifier");
}

std::optional<std::string> provider_error_detail(std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 std::span<const std::string> mask_keep_list) {
    std::optional<std::string> code_part;
    // An empty code counts as absent; otherwise bounded_wire_token would turn it into
    // "non-identifier".
    if (code && !code->empty()) code_part = bounded_wire_token(*code);

    std::optional<std::string> message_part;
    if (message) {
        // The first line only (a control character ends it); white space collapsed.
        std::string joined;
        // A gap is only remembered here and written before the next visible character, so "  a   b
        // " becomes "a b" with no space at either end.
        bool gap = false;
        const std::string_view text = *message;
        for (std::size_t at = 0; at < text.size();) {
            auto [c, len] = utf8::decode_lenient(text, at);
            // This test must precede the white space test, or a line feed would become a space and
            // the next line would join the first.
            if (is_control(c)) break;
            if (utf8::is_white_space(c)) {
                gap = true;
            } else {
                if (gap && !joined.empty()) joined += ' ';
                gap = false;
                joined.append(text.substr(at, len));
            }
            at += len;
        }
        if (!joined.empty()) {
            // Masking runs before the final cut, so it sees text that the cut has not shortened.
            // An empty result counts as no message.
            std::string masked = param_attribution::bounded_masked_line(joined, mask_keep_list);
            if (!masked.empty()) message_part = std::move(masked);
        }
    }

    std::string detail;
    if (code_part && message_part) {
        detail = *code_part + ": " + *message_part;
    } else if (code_part) {
        detail = std::move(*code_part);
    } else if (message_part) {
        detail = std::move(*message_part);
    } else {
        return std::nullopt;
    }
    // The limit covers code, separator and message together: a 64-character code and ": " leave
    // 174 characters for the message.
    return std::string(first_chars(detail, kDetailChars));
}

void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail) {
    // detail is written as given, so it has to be bounded and masked before this call.
    auto line = diag::event("provider_declared_failure");
    line.emplace("dialect", dialect_name);
    line.emplace("detail", detail);
    diag::write(line);
}

}  // namespace qvn::dialects
