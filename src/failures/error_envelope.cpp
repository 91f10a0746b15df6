/*
 * Turns a provider's raw error text into a JSON value, and that value into the message, code and
 * parameter it carries. The caller keeps the value from parse_error_document alive while it uses
 * the envelope that openai_family_envelope builds from it. Three shapes are tried in order: an
 * "error" member, a "detail" member, then flat members of the object itself. The first shape that
 * applies decides the answer, even when it yields nothing.
 */
#include "failures/error_envelope.hpp"

#include "json/writer.hpp"
#include "json/reader.hpp"

namespace qvn::error_envelope {
namespace {

namespace bj = boost::json;

// A bare scalar must be followed by one of these, so that "404 not found" reads as 404
// while "404abc" reads as nothing.
bool scalar_delimiter(char c) {
    return json::is_white_space(c) || c == '"' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

std::string_view view(const bj::string& s) { return std::string_view(s.data(), s.size()); }

const bj::string* string_member(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    return v && v->is_string() ? &v->get_string() : nullptr;
}

bool present(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    return v && !v->is_null();
}

// The "loc" of a validation error as a parameter path: messages[0].content.
std::optional<std::string> loc_path(const bj::value* loc) {
    if (!loc || !loc->is_array() || loc->get_array().empty()) return std::nullopt;
    std::string path;
    bool first = true;
    for (const bj::value& element : loc->get_array()) {
        bool at_first = first;
        first = false;
        if (element.is_string()) {
            // Only a leading "body" is dropped: ["body", "messages", 0, "content"] becomes
            // messages[0].content, while a later "body" stays as a segment.
            if (at_first && view(element.get_string()) == "body") continue;
            if (!path.empty()) path += '.';
            path += view(element.get_string());
        } else if (element.is_number()) {
            // An index with no name before it ends the walk, so ["body", 12] gives no path instead
            // of "[12]".
            if (path.empty()) break;
            path += '[';
            path += encode::compact_json(element);
            path += ']';
        } else {
            // One element of another kind discards the whole path, including the part already
            // built.
            return std::nullopt;
        }
    }
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<ErrorEnvelope> nonempty(ErrorEnvelope envelope) {
    // Presence counts, not length: an empty message still makes an envelope.
    if (!envelope.message && !envelope.code && !envelope.param) return std::nullopt;
    return envelope;
}

}  // namespace

const boost::json::value* ErrorEnvelope::relay_metadata() const {
    // Set only when "error" was an object, so the string, "detail" and flat shapes have no
    // metadata.
    if (!nested_error) return nullptr;
    const bj::value* metadata = nested_error->if_contains("metadata");
    return metadata && metadata->is_object() ? metadata : nullptr;
}

std::optional<boost::json::value> parse_error_document(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && json::is_white_space(text[start])) ++start;
    if (start == text.size()) return std::nullopt;
    // The reader sees only this tail, so its consumed count is an offset into rest, not into text.
    std::string_view rest = text.substr(start);
    auto document = json::read_document(rest, json::ReadOptions{json::Duplicates::last_wins, true, 128});
    if (!document) return std::nullopt;
    const bj::value& value = document->value;
    if (!value.is_string() && !value.is_array() && !value.is_object()) {
        std::size_t end = document->consumed;
        // The reader may or may not have consumed white space after the scalar; either way
        // the character right after the scalar's own text decides.
        bool ends_cleanly =
            end >= rest.size() || (end > 0 && json::is_white_space(rest[end - 1])) || scalar_delimiter(rest[end]);
        // "404 not found" passes either way: with end at 3, rest[3] is the space, and with end at
        // 4, rest[end - 1] is that same space.
        if (!ends_cleanly) return std::nullopt;
    }
    return std::move(document->value);
}

std::optional<std::string> token(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_number()) return encode::compact_json(*value);
    // An empty string gives nothing, which lets callers go on to their next candidate for the
    // code.
    if (value->is_string() && !value->get_string().empty()) return std::string(view(value->get_string()));
    return std::nullopt;
}

std::optional<ErrorEnvelope> openai_family_envelope(const boost::json::value& document) {
    if (!document.is_object()) return std::nullopt;
    const bj::object& object = document.get_object();
    const bj::value* error = object.if_contains("error");
    ErrorEnvelope envelope;
    if (error && error->is_string()) {
        envelope.message = view(error->get_string());
        // With a textual "error" the code is a sibling at the top level, not a nested member.
        envelope.code = token(object.if_contains("code"));
        return nonempty(std::move(envelope));
    }
    if (error && error->is_object()) {
        const bj::object& nested = error->get_object();
        if (const auto* m = string_member(nested, "message")) envelope.message = view(*m);
        envelope.code = token(nested.if_contains("code"));
        // The type stands in only when "code" gives no token, as when it is null, an empty string
        // or a boolean.
        if (!envelope.code) envelope.code = token(nested.if_contains("type"));
        if (const auto* p = string_member(nested, "param")) envelope.param = std::string(view(*p));
        // The pointer does not count as a word: an error object holding only "metadata" still
        // yields no envelope.
        envelope.nested_error = &nested;
        return nonempty(std::move(envelope));
    }
    if (const bj::value* detail = object.if_contains("detail")) {
        if (detail->is_string()) {
            envelope.message = view(detail->get_string());
            return nonempty(std::move(envelope));
        }
        if (detail->is_array()) {
            const bj::array& items = detail->get_array();
            // Only the first validation error is reported; later items are ignored.
            if (items.empty() || !items.front().is_object()) return std::nullopt;
            const bj::object& first = items.front().get_object();
            if (const auto* m = string_member(first, "msg")) envelope.message = view(*m);
            envelope.code = token(first.if_contains("type"));
            envelope.param = loc_path(first.if_contains("loc"));
            return nonempty(std::move(envelope));
        }
        return std::nullopt;
    }
    // An "error" that is null, a boolean, a number or an array counts as no error here.
    const bj::string* object_kind = string_member(object, "object");
    // A "message" alone is not enough: {"message": "x"} yields nothing, while {"message": "x",
    // "code": 429} is read as an error.
    bool flat_error = (object_kind && view(*object_kind) == "error") || present(object, "reason") ||
                      present(object, "code") || present(object, "type") || present(object, "statusCode");
    if (!flat_error) return std::nullopt;
    if (const auto* m = string_member(object, "message")) envelope.message = view(*m);
    // The most specific source wins: reason, code, type, then statusCode. {"reason": "", "code":
    // 429} gives "429", and a reason that is not text is passed over too.
    if (const auto* reason = string_member(object, "reason"); reason && !reason->empty()) {
        envelope.code = std::string(view(*reason));
    } else if (auto code = token(object.if_contains("code"))) {
        envelope.code = std::move(code);
    } else if (auto type = token(object.if_contains("type"))) {
        envelope.code = std::move(type);
    } else {
        envelope.code = token(object.if_contains("statusCode"));
    }
    if (const auto* p = string_member(object, "param")) envelope.param = std::string(view(*p));
    return nonempty(std::move(envelope));
}

}  // namespace qvn::error_envelope
