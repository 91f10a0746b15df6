/*
 * Recognizes particular provider rejections in parsed JSON or plain text and extracts the sentence
 * worth reporting, looking through errors that relays have wrapped around other errors. Both relay
 * readers, one for metadata and one for decode-failure text, parse the wrapped payload and pass it
 * to the same sentence picker. The encrypted-content test is applied to one envelope at a time,
 * while a loop descends through nested relays. No state is kept between calls, and a member of an
 * unexpected JSON type is mostly handled like an absent one.
 */
#include "failures/rejection_shapes.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "failures/error_envelope.hpp"
#include "failures/stream_errors.hpp"

#include <array>

namespace qvn::rejection_shapes {
namespace {

namespace bj = boost::json;

// Borrows the string's bytes, so the result is valid only while the JSON value lives unchanged.
std::string_view view(const bj::string& s) { return std::string_view(s.data(), s.size()); }

// Null means absent or not a string, so callers need no separate type check. The pointer refers
// into the object and must not outlive it.
const bj::string* string_member(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    return v && v->is_string() ? &v->get_string() : nullptr;
}

const bj::object* object_member(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

bool has_non_white_space(std::string_view text) { return !utf8::trim_white_space(text).empty(); }

// Accepts only ASCII letters, digits, space, hyphen, dot and underscore: "north-1" passes, "a:b"
// does not. Since a colon is refused, the first colon after an accepted name is the separator the
// caller adds. A name of spaces alone would pass, so callers trim first.
bool nameable_provider(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The verdict on one envelope, without following relays.
bool direct_verdict(const error_envelope::ErrorEnvelope& envelope) {
    std::optional<std::string_view> code, message;
    if (envelope.code) code = *envelope.code;
    if (envelope.message) message = *envelope.message;
    return encrypted_content_refused(code, message);
}

}  // namespace

// A matching code settles it without looking at the message. Otherwise the message, after leading
// white space, must begin with the start text and also contain the end text; whatever stands
// between them is ignored.
bool encrypted_content_refused(std::optional<std::string_view> code, std::optional<std::string_view> message) {
    if (code && *code == kEncryptedContentCode) return true;
    if (!message) return false;
    const std::string_view text = utf8::trim_start_white_space(*message);
    return text.starts_with(kEncryptedContentQuoteStart) && text.find(kEncryptedContentQuoteEnd) != std::string_view::npos;
}

// Looks at the first choice only. A message without a recognized reason yields nothing.
std::optional<FilteredChoice> filtered_choice(const boost::json::value& body) {
    if (!body.is_object()) return std::nullopt;
    const bj::value* choices = body.get_object().if_contains("choices");
    if (!choices || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
    const bj::value& first = choices->get_array().front();
    if (!first.is_object()) return std::nullopt;
    const bj::object& choice = first.get_object();

    std::optional<std::string> reason;
    if (const auto* finish = string_member(choice, "finish_reason")) {
        std::string_view value = view(*finish);
        if (value == "safety" || value == "content_filter") reason = std::string(value);
    }
    std::optional<std::string> message;
    if (const auto* results = object_member(choice, "content_filter_results")) {
        if (const auto* error = object_member(*results, "error")) {
            // A refusal code found here replaces the finish reason, so "content_filter" gives way
            // to the more specific code. An unrecognized code leaves the earlier reason in place.
            if (const auto* code = string_member(*error, "code"); code && stream_errors::is_refusal_code(view(*code)))
                reason = std::string(view(*code));
            if (const auto* text = string_member(*error, "message"); text && has_non_white_space(view(*text)))
                message = std::string(view(*text));
        }
    }
    if (!reason) return std::nullopt;
    return FilteredChoice{std::move(*reason), std::move(message)};
}

// Picks the first string among error.message, message, detail and error, then trims it. The choice
// is made before the blank check: a blank error.message gives nothing even if detail holds text. A
// returned sentence is therefore never empty.
std::optional<std::string> json_error_sentence(const boost::json::value& document) {
    if (!document.is_object()) return std::nullopt;
    const bj::object& object = document.get_object();
    const bj::string* winner = nullptr;
    if (const auto* error = object_member(object, "error")) winner = string_member(*error, "message");
    if (!winner) winner = string_member(object, "message");
    if (!winner) winner = string_member(object, "detail");
    if (!winner) winner = string_member(object, "error");
    if (!winner) return std::nullopt;
    std::string_view trimmed = utf8::trim_white_space(view(*winner));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Replaces a relay's generic message with the wrapped one. For example, "Provider returned error."
// with a raw text of "Quota exceeded" and provider_name "north-1" gives "north-1: Quota exceeded".
// Any other outer message returns nothing, whatever the metadata holds.
std::optional<std::string> upstream_relayed_message(const boost::json::value& metadata, std::string_view message) {
    std::string_view fixed = utf8::trim_white_space(message);
    while (!fixed.empty() && fixed.back() == '.') fixed.remove_suffix(1);
    if (!ascii::iequals(fixed, "provider returned error") && !ascii::iequals(fixed, "provider error"))
        return std::nullopt;
    if (!metadata.is_object()) return std::nullopt;
    const bj::object& meta = metadata.get_object();
    const bj::value* raw = meta.if_contains("raw");
    if (!raw) return std::nullopt;

    std::optional<std::string> inner;
    if (raw->is_string()) {
        std::string_view text = view(raw->get_string());
        // Text that parses but holds no sentence gives nothing; only text that fails to parse is
        // used as it stands.
        if (auto document = error_envelope::parse_error_document(text)) {
            inner = json_error_sentence(*document);
        } else {
            inner = std::string(utf8::trim_white_space(text));
        }
    } else if (raw->is_object()) {
        inner = json_error_sentence(*raw);
    }
    // The empty check is for the plain-text branch, where blank text trims to an empty string.
    if (!inner || inner->empty()) return std::nullopt;

    if (const auto* provider = string_member(meta, "provider_name")) {
        std::string_view name = utf8::trim_white_space(view(*provider));
        // An unacceptable name costs only the prefix; the sentence is still returned.
        if (nameable_provider(name)) return std::string(name) + ": " + *inner;
    }
    return inner;
}

// The prefix is matched ignoring ASCII case, but "raw: " must match exactly. What follows that
// marker is read first as JSON, then by a plain text scan.
std::optional<DecodeFailure> relayed_decode_failure(std::string_view text) {
    constexpr std::string_view kPrefix = "failed to decode error response:";
    constexpr std::string_view kRawMarker = "raw: ";
    std::string_view rest = utf8::trim_start_white_space(text);
    if (rest.size() < kPrefix.size() || !ascii::iequals(rest.substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    std::size_t marker = text.find(kRawMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view raw = utf8::trim_start_white_space(text.substr(marker + kRawMarker.size()));

    if (auto document = error_envelope::parse_error_document(raw)) {
        auto sentence = json_error_sentence(*document);
        if (!sentence) return std::nullopt;
        DecodeFailure failure{std::nullopt, std::move(*sentence)};
        // A code of "0" counts as no code, so the failure then carries the sentence alone.
        if (auto envelope = error_envelope::openai_family_envelope(*document); envelope && envelope->code &&
                                                                              *envelope->code != "0")
            failure.code = envelope->code;
        return failure;
    }
    // Reached only when the payload does not parse, for instance because it was cut short. The
    // pattern allows no space around the colon.
    constexpr std::string_view kMessagePattern = "\"message\":\"";
    std::size_t at = raw.find(kMessagePattern);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view tail = raw.substr(at + kMessagePattern.size());
    // Without a closing quote, find returns npos and substr takes the whole tail, so a payload
    // ending in "message":"Rate lim still yields "Rate lim".
    std::string_view message = utf8::trim_white_space(tail.substr(0, tail.find('"')));
    if (message.empty()) return std::nullopt;
    return DecodeFailure{std::nullopt, std::string(message)};
}

bool encrypted_reasoning_verdict(const boost::json::value& document) {
    // Relays may wrap relays; each level is either an object nested inside the previous one
    // (bounded by the reader's depth limit) or text parsed out of it (strictly shorter), so
    // the walk ends. A loop, so that no input can deepen the call stack.
    std::optional<bj::value> owned;
    // Points into the caller's document or into owned, never into a temporary of the loop body.
    const bj::value* current = &document;
    while (true) {
        auto envelope = error_envelope::openai_family_envelope(*current);
        if (!envelope) return false;
        // Each level is judged before its metadata is followed, so an outer match ends the walk
        // without parsing anything further.
        if (direct_verdict(*envelope)) return true;
        const bj::value* metadata = envelope->relay_metadata();
        if (!metadata) return false;
        const bj::value* raw = metadata->get_object().if_contains("raw");
        if (!raw) return false;
        if (raw->is_object()) {
            current = raw;  // lives inside the document held by `owned` or the caller
        } else if (raw->is_string()) {
            auto parsed = error_envelope::parse_error_document(view(raw->get_string()));
            if (!parsed) return false;
            // Replaces the tree that raw and metadata may point into, so neither may be used after
            // this. The parse must be complete before the assignment, because its input text can
            // live in the old tree.
            owned = std::move(*parsed);
            current = &*owned;
        } else {
            return false;
        }
    }
}

// A param of exactly "input" is enough by itself, whatever the message says. Otherwise the message
// must start with one of the four prefixes, case and leading white space included.
bool rejected_caller_reference_not_found(const boost::json::value& error) {
    if (!error.is_object()) return false;
    const bj::object& object = error.get_object();
    if (const auto* param = string_member(object, "param"); param && view(*param) == "input") return true;
    const auto* message = string_member(object, "message");
    if (!message) return false;
    std::string_view text = view(*message);
    for (std::string_view prefix : std::array<std::string_view, 4>{"Item with id ", "Conversation with id ",
                                                                  "Previous response with id ", "Response with id "})
        if (text.starts_with(prefix)) return true;
    return false;
}

}  // namespace qvn::rejection_shapes
