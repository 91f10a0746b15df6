/*
 * Turns the host's request text into a record and then shrinks its context to fit a byte limit.
 * read_request parses the text once, and goes back over the raw text with context_source when the
 * context holds a number that must be kept as written. bound_request works in passes from mild to
 * severe: long strings, tool schemas and the raw copy go first, then the envelope, and last the
 * message list, with the size measured again between passes. trim_strings cuts the leaves that
 * string_leaves lists.
 */
#include "capture/record/bounds.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "capture/record/budget.hpp"
#include "capture/record/response_json.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

namespace qvn::capture::bounds {
namespace {

using saturating::add;
using saturating::sub;

// read_request fetches these by position (0 request_id, 1 scope, 2 protocol, 3 model_id, 4
// context), so a change of order here must be made there too.
constexpr std::string_view kNames[] = {"request_id", "scope", "protocol", "model_id", "context"};
constexpr json::RecordShape kShape{"struct Request", kNames, 5};

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && json::is_white_space(text[at])) ++at;
    return at;
}

// One value read from `at` by the project's reader in first-value mode: (the value, the offset
// just past its text).
std::expected<std::pair<boost::json::value, std::size_t>, std::string> value_at(std::string_view text,
                                                                                std::size_t at) {
    json::ReadOptions options;
    options.first_value = true;
    options.duplicates = json::Duplicates::last_wins;
    auto document = json::read_document(text.substr(at), options);
    if (!document) return std::unexpected(std::move(document.error().message));
    // The reader counts from the start of the substring, so `at` is added back to give an offset
    // into the whole text.
    return std::pair{std::move(document->value), at + document->consumed};
}

// A slash separates JSON Pointer tokens and a tilde starts an escape, so the key a/b~c becomes
// a~1b~0c. Unescaped, find_pointer in trim_strings would follow a different path.
std::string escape_pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::string placeholder_text(std::string_view before, std::uint64_t dropped, std::uint64_t bytes,
                             std::string_view after) {
    std::string out(before);
    out += std::to_string(dropped);
    out += " messages (";
    out += std::to_string(bytes);
    out += " bytes) not captured: ";
    out += after;
    return out;
}

// The single message is wrapped in an array, so the member it replaces is still a list of
// messages.
boost::json::value placeholder(std::string text) {
    boost::json::object message;
    message["role"] = "system";
    message["truncated"] = true;
    message["content"] = std::move(text);
    return boost::json::array{std::move(message)};
}

std::uint64_t message_count(const boost::json::value& messages) {
    return messages.is_array() ? messages.get_array().size() : 0;
}

// The context, made exclusive to this request: a shared one is copied first.
boost::json::value& exclusive_context(record::Request& request) {
    // Other holders of a shared context must not see the cuts, hence the copy. A missing context
    // becomes a JSON null.
    if (!request.context || request.context.use_count() > 1) {
        request.context = std::make_shared<boost::json::value>(request.context ? *request.context
                                                                               : boost::json::value());
    }
    // Contexts are always made as mutable values; this reference is the only one.
    return const_cast<boost::json::value&>(*request.context);
}

// `bytes` is the list's size before the calling pass cut it. When both message passes run, the
// figures of the last replace those of the first.
void set_limits(boost::json::object& limits, std::uint64_t bytes, std::uint64_t strings, std::uint64_t dropped) {
    limits["messages_truncated"] = true;
    limits["messages_bytes"] = bytes;
    limits["messages_truncated_strings"] = strings;
    limits["messages_dropped"] = dropped;
}

}  // namespace

// Steps over the members one at a time and returns a view into `text`, so the result lives no
// longer than the caller's buffer.
std::expected<std::string_view, std::string> context_source(std::string_view text) {
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') return std::unexpected(std::string("expected an object"));
    at = skip_space(text, at + 1);
    std::optional<std::string_view> found;
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        while (true) {
            auto key = value_at(text, at);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!key->first.is_string()) return std::unexpected(std::string("expected a key"));
            at = skip_space(text, key->second);
            if (at >= text.size() || text[at] != ':') return std::unexpected(std::string("expected a colon"));
            const std::size_t start = skip_space(text, at + 1);
            auto member = value_at(text, start);
            if (!member) return std::unexpected(std::move(member.error()));
            // The key is compared after decoding, so a spelling with escapes matches as well.
            if (key->first.get_string() == "context") {
                if (found) return std::unexpected(std::string("duplicate field `context`"));
                std::string_view raw = text.substr(start, member->second - start);
                while (!raw.empty() && json::is_white_space(raw.back())) raw.remove_suffix(1);
                found = raw;
            }
            at = skip_space(text, member->second);
            if (at < text.size() && text[at] == ',') {
                // After a comma another key is required: in {"a":1,} the closing brace reaches
                // value_at as if it were a value and is refused.
                at = skip_space(text, at + 1);
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                ++at;
                break;
            }
            return std::unexpected(std::string("expected a comma or the end of the object"));
        }
    }
    if (skip_space(text, at) != text.size()) return std::unexpected(std::string("trailing characters"));
    if (!found) return std::unexpected(json::missing_field("context"));
    return *found;
}

std::optional<record::Request> read_request(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    auto fields = json::Record::open(*parsed, kShape);
    if (!fields || !fields->refuse_unknown()) return std::nullopt;
    record::Request request;
    json::Assign assign;
    assign(request.request_id, fields->text(0))(request.model_id, fields->optional_text(3));
    // Checked once for both assignments above; model_id may be absent, request_id may not.
    if (!assign.ok()) return std::nullopt;
    const auto* scope = fields->get(1);
    const auto* protocol = fields->get(2);
    const auto* context = fields->get(4);
    if (!scope || !protocol || !context) return std::nullopt;
    auto read_scope = record::read_scope(*scope);
    auto read_protocol = record::read_protocol(*protocol);
    if (!read_scope || !read_protocol) return std::nullopt;
    request.scope = std::move(*read_scope);
    request.protocol = *read_protocol;
    // The parsed tree is this function's own: its context moves into the request uncopied.
    auto owned = std::make_shared<boost::json::value>(std::move(*const_cast<boost::json::value*>(context)));
    // Keep the context's text as the host wrote it when the writer would not give its numbers back.
    const bool has_source = owned->is_object() && owned->get_object().contains("source_json") &&
                            !owned->get_object().at("source_json").is_null();
    // A context that brings its own non-null source_json keeps it, while a null one counts as
    // absent and is overwritten.
    if (!has_source && response::contains_wide_number(*owned)) {
        // The raw text is stored as a member, so a context that is not an object has no place for
        // it and the request is refused.
        if (!owned->is_object()) return std::nullopt;
        auto raw = context_source(text);
        if (!raw) return std::nullopt;
        owned->get_object()["source_json"] = boost::json::string(*raw);
    }
    request.context = std::move(owned);
    return request;
}

// `pointer` is one buffer shared by the whole recursion: each level appends its token, descends,
// and cuts back to its mark, so it returns unchanged. A 5,000-byte content in the first message is
// listed as (5000, "/messages/0/content").
void string_leaves(const boost::json::value& value, std::string& pointer,
                   std::vector<std::pair<std::uint64_t, std::string>>& list) {
    switch (value.kind()) {
        case boost::json::kind::string:
            if (value.get_string().size() > kKeptBytes) list.emplace_back(value.get_string().size(), pointer);
            return;
        case boost::json::kind::array: {
            const std::size_t mark = pointer.size();
            std::size_t index = 0;
            for (const auto& element : value.get_array()) {
                pointer += '/';
                pointer += std::to_string(index++);
                string_leaves(element, pointer, list);
                pointer.resize(mark);
            }
            return;
        }
        case boost::json::kind::object: {
            const std::size_t mark = pointer.size();
            for (const auto& member : value.get_object()) {
                pointer += '/';
                pointer += escape_pointer_token(std::string_view(member.key().data(), member.key().size()));
                string_leaves(member.value(), pointer, list);
                pointer.resize(mark);
            }
            return;
        }
        default: return;
    }
}

std::pair<std::uint64_t, std::uint64_t> trim_strings(boost::json::value& value, std::uint64_t target,
                                                     std::uint64_t size) {
    if (size <= target) return {0, size};
    std::vector<std::pair<std::uint64_t, std::string>> leaves;
    std::string pointer;
    // Pointers are gathered before any cutting. They stay valid because a cut changes a string's
    // text and leaves the tree's shape alone.
    string_leaves(value, pointer, leaves);
    // The stable sort keeps strings of equal length in document order, so the same input is cut
    // the same way every time.
    std::stable_sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::uint64_t cut = 0;
    for (const auto& [length, leaf] : leaves) {
        if (size <= target) break;
        boost::system::error_code ec;
        boost::json::value* found = value.find_pointer(leaf, ec);
        if (!found || !found->is_string()) continue;
        auto& text = found->get_string();
        const std::string_view old(text.data(), text.size());
        const std::uint64_t f = old.size();
        const std::uint64_t excess = sub(size, target);
        // Removes the excess plus slack for the marker, which takes at most 52 bytes. With f
        // 10,000, size 50,000 and target 45,000, the excess is 5,000 and keep is 4,936; the marker
        // adds 36, and without escapes the new size is 44,972.
        std::uint64_t keep = std::max<std::uint64_t>(kKeptBytes, sub(sub(f, excess), kCutSlack));
        // Beyond this test keep is below f, so reading old[keep] stays in range. The loop then
        // steps back to the start of a UTF-8 character rather than splitting it.
        if (keep >= f) continue;
        while (keep > 0 && utf8::is_continuation(static_cast<unsigned char>(old[keep]))) --keep;
        // `old` views the string's own storage, so it must be measured and its prefix copied
        // before `text` is assigned.
        const std::uint64_t old_size = budget::string_json_bytes(old);
        std::string shortened(old.substr(0, keep));
        shortened += " [truncated for capture: ";
        shortened += std::to_string(f - keep);
        shortened += " bytes]";
        text = shortened;
        // Swapping one literal's length for the other keeps the total current without encoding the
        // whole value again.
        size = add(sub(size, old_size), budget::string_json_bytes(shortened));
        ++cut;
    }
    return {cut, size};
}

// For 12 messages of 5,000,000 bytes the content starts "[12 messages (5000000 bytes) not
// captured:".
boost::json::value first_placeholder(std::uint64_t dropped, std::uint64_t bytes) {
    return placeholder(placeholder_text("[", dropped, bytes, "over the 4 MiB cap even with every string truncated]"));
}

boost::json::value last_placeholder(std::uint64_t dropped, std::uint64_t bytes) {
    return placeholder(placeholder_text("[", dropped, bytes, "over capture limit]"));
}

// Passes run in a fixed order, and those after the first start only while the request is still
// over the limit. The host's fields outside the context are counted but not changed.
std::uint64_t bound_request(record::Request& request, bool truncate_request, std::uint64_t maximum_request_bytes) {
    const std::uint64_t u = maximum_request_bytes;
    std::uint64_t t = record::Request::json_bytes(request);
    // The context must be set by now, as it is dereferenced here; read_request sets it on success.
    const auto& shared = *request.context;
    // The smaller bound decides: with a limit of 10,000,000, a request of 5,000,000 bytes still
    // goes on, because its messages may be over kMessageCap. A context without a "request" object
    // is left as it is, whatever its size.
    if (!truncate_request || t <= std::min(u, kMessageCap) || !shared.is_object()) return t;
    const auto* inner = shared.get_object().if_contains("request");
    if (!inner || !inner->is_object()) return t;

    // The request's size is its fixed members plus its context.
    const std::uint64_t fixed = sub(t, budget::json_bytes(shared));
    // After a copy, `shared` and `inner` refer to the other holders' value, so the code below goes
    // through `context`.
    boost::json::value& context = exclusive_context(request);
    // Encodes the context afresh on each call, because the passes change it; the fixed part stays
    // the same.
    const auto size = [&] { return add(fixed, budget::json_bytes(context)); };
    auto& body = context.get_object()["request"].get_object();

    // First pass: against the message cap, whatever the limit.
    boost::json::object limits;
    if (auto* messages = body.if_contains("messages")) {
        const std::uint64_t m = budget::json_bytes(*messages);
        if (m > kMessageCap) {
            auto [strings, after] = trim_strings(*messages, kMessageCap, m);
            std::uint64_t dropped = 0;
            if (after > kMessageCap) {
                dropped = message_count(*messages);
                *messages = first_placeholder(dropped, m);
            }
            // Recorded even when trimming was enough, in which case dropped is 0.
            set_limits(limits, m, strings, dropped);
        }
    }
    // The test is on the list as a whole, so once it is over the cap small schemas are replaced
    // too. Other members of a tool, such as its name, stay.
    if (auto* tools = body.if_contains("tools"); tools && budget::json_bytes(*tools) > kMessageCap) {
        if (tools->is_array()) {
            for (auto& tool : tools->get_array()) {
                if (!tool.is_object()) continue;
                auto* parameters = tool.get_object().if_contains("parameters");
                if (!parameters) continue;
                const std::uint64_t bytes = budget::json_bytes(*parameters);
                boost::json::object marker;
                marker["truncated"] = true;
                marker["bytes"] = bytes;
                *parameters = std::move(marker);
            }
        }
        limits["tools_schemas_truncated"] = true;
    }
    if (!limits.empty()) {
        auto& object = context.get_object();
        // The raw text still holds everything just cut, so keeping it would undo the saving and
        // contradict the tree.
        if (auto source = object.find("source_json"); source != object.end()) {
            object.erase(source);
            limits["source_json_omitted"] = true;
        }
        object["capture_limits"] = std::move(limits);
    }

    // Whole context.
    if (size() > u) {
        auto& object = context.get_object();
        if (auto source = object.find("source_json"); source != object.end()) object.erase(source);
        // The target is for the context alone, while u covers the whole request. Holding back
        // 4,096 bytes leaves room for the fixed members and the count added below: a limit of
        // 1,000,000 aims at 995,904.
        auto [strings, after] = trim_strings(context, sub(u, kKeptBytes), budget::json_bytes(context));
        (void)after;
        context.get_object()["context_truncated_strings"] = strings;
    }

    // Envelope: keep only the message list.
    if (size() > u) {
        auto& object = context.get_object();
        // Stays null when the request has no message list, and is then written as null.
        boost::json::value messages;
        if (auto* request_body = object.if_contains("request"); request_body && request_body->is_object()) {
            if (auto* held = request_body->get_object().if_contains("messages")) messages = std::move(*held);
        }
        boost::json::object kept;
        // Notes from the first pass are carried over; the rest of the old context, including
        // context_truncated_strings, is not.
        if (auto* old = object.if_contains("capture_limits"); old && old->is_object()) kept = old->get_object();
        kept["request_envelope_dropped"] = true;
        boost::json::object request_body;
        request_body["messages"] = std::move(messages);
        boost::json::object rebuilt;
        rebuilt["schema_version"] = 1;
        rebuilt["request"] = std::move(request_body);
        rebuilt["capture_limits"] = std::move(kept);
        // This replaces the tree that `object` and `body` refer into, so neither may be used
        // afterwards; the next pass fetches its own references.
        context = std::move(rebuilt);
    }

    // Last message pass, against what the limit leaves the list.
    if (const std::uint64_t before = size(); before > u) {
        auto& object = context.get_object();
        // Both members exist here: a size still over the limit means the envelope pass has just
        // rebuilt the context with them.
        auto& messages = object["request"].get_object()["messages"];
        const std::uint64_t m = budget::json_bytes(messages);
        // What surrounds the list, plus room for the notes written below, comes off the limit.
        // With u 1,000,000, before 1,200,000 and m 1,150,000, the surroundings are 50,000 and the
        // allowance is 949,744.
        const std::uint64_t allowance = sub(u, add(sub(before, m), kEnvelopeRoom));
        auto [strings, after] = trim_strings(messages, allowance, m);
        std::uint64_t dropped = 0;
        if (after > allowance) {
            dropped = message_count(messages);
            messages = last_placeholder(dropped, m);
        }
        auto& kept = object["capture_limits"];
        if (!kept.is_object()) kept = boost::json::object();
        set_limits(kept.get_object(), m, strings, dropped);
    }
    // Can still exceed the limit, for instance when the fixed members alone do, so a caller that
    // depends on the limit must compare.
    return size();
}

}  // namespace qvn::capture::bounds
