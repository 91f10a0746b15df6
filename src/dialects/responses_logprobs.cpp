/*
 * Checks lists of token log-probability records and turns the ones found in finished items and
 * final responses into events. item_done_events reads one item and terminal_events the messages in
 * a response's output; both hand the content parts to content_events, which emits one event per
 * part that has a list, or fails on a list outside the limits. The size limit applies to the
 * compact JSON text, whose length is computed by walking the value without writing it out. No
 * state is kept between calls.
 */
#include "dialects/responses_logprobs.hpp"

#include "dialects/openai/fields.hpp"
#include "dialects/step.hpp"
#include "base/saturating.hpp"
#include "events/tool_arguments.hpp"
#include "json/fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qvn::dialects {
namespace responses_logprobs {
namespace {

namespace bj = boost::json;
using events::Event;

template <class Integer>
std::uint64_t integer_length(Integer v) noexcept {
    // The longest 64-bit values take 20 characters, so the buffer has room for them and the result
    // needs no error check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return static_cast<std::uint64_t>(r.ptr - buf);
}

// The length of the compact writer's layout of a double (see encode::append_json_double).
std::uint64_t double_length(double value) noexcept {
    if (!std::isfinite(value)) return 4;
    char buf[48];
    // Gives the shortest digits that read back as the same value. The digit count and exponent
    // taken from this form are enough to work out the length of either layout below.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::uint64_t length = 0;
    if (!sci.empty() && sci.front() == '-') {
        length = 1;
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    if (e_pos == std::string_view::npos) return length + sci.size();
    std::uint64_t digits = 0;
    for (char c : sci.substr(0, e_pos)) digits += c != '.';
    int exponent = 0;
    // from_chars takes a minus sign but not a plus, which would leave the exponent at 0.
    const std::size_t from = e_pos + 1 + (e_pos + 1 < sci.size() && sci[e_pos + 1] == '+' ? 1 : 0);
    std::from_chars(sci.data() + from, sci.data() + sci.size(), exponent);
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
        // The number of digits before the decimal point or, when negative, of zeros right after
        // it. 0.00123 is 1.23e-03, so point is -2 and the length is 2 + 2 + 3 = 7.
        const long point = static_cast<long>(exponent) + 1;
        if (point <= 0) return length + 2 + static_cast<std::uint64_t>(-point) + digits;
        // Whole numbers are padded with zeros and end in .0: 1500 has two digits and point 4,
        // which gives 6 for 1500.0.
        if (static_cast<std::uint64_t>(point) >= digits) return length + static_cast<std::uint64_t>(point) + 2;
        return length + digits + 1;
    }
    // One leading digit, then the point and the other digits if there are more, then e and the
    // exponent without plus or padding: 1.5e-7 gives 1 + 2 + 1 + 2 = 6, and 1e16 gives 4.
    length += 1;
    if (digits > 1) length += digits;  // the point and the other digits
    return length + 1 + integer_length(exponent);
}

std::uint64_t string_length(std::string_view text) noexcept {
    std::uint64_t length = 2;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            length += 2;
        } else if (c < 0x20) {
            length += 6;
        } else {
            length += 1;
        }
    }
    return length;
}

bool is_record_integer_byte(const bj::value& v) noexcept {
    auto n = json::as_u64(v);
    return n && *n <= 255;
}

bool bytes_ok(const bj::value& value) {
    const auto* list = value.if_array();
    if (!list || list->size() > kMaxTokenBytes) return false;
    for (const auto& entry : *list) {
        if (!is_record_integer_byte(entry)) return false;
    }
    return true;
}

bool token_ok(const bj::value* value, bool may_be_missing) {
    // Null and absent are treated alike, and may_be_missing excuses only these two: a value of
    // another type fails either way.
    if (!value || value->is_null()) return may_be_missing;
    const auto* text = value->if_string();
    return text && events::tool_arguments::char_count(std::string_view(text->data(), text->size())) <= kMaxTokenChars;
}

bool logprob_ok(const bj::value* value, bool may_be_missing) {
    if (!value || value->is_null()) return may_be_missing;
    if (value->is_int64() || value->is_uint64()) return true;
    return value->is_double() && std::isfinite(value->get_double());
}

bool candidate_ok(const bj::value& value, bool lenient) {
    const auto* candidate = value.if_object();
    if (!candidate) return false;
    if (!token_ok(candidate->if_contains("token"), lenient)) return false;
    if (!logprob_ok(candidate->if_contains("logprob"), lenient)) return false;
    if (const auto* bytes = candidate->if_contains("bytes"); bytes && !bytes_ok(*bytes)) return false;
    return !candidate->contains("top_logprobs");
}

bool record_ok(const bj::value& value, bool lenient) {
    const auto* record = value.if_object();
    if (!record) return false;
    // A record's own token and logprob are required even in lenient mode, which loosens only the
    // candidates and a null top_logprobs.
    if (!token_ok(record->if_contains("token"), false)) return false;
    if (!logprob_ok(record->if_contains("logprob"), false)) return false;
    if (const auto* bytes = record->if_contains("bytes"); bytes && !bytes_ok(*bytes)) return false;
    if (const auto* top = record->if_contains("top_logprobs")) {
        if (top->is_null() && lenient) return true;
        const auto* candidates = top->if_array();
        if (!candidates || candidates->size() > kMaxCandidates) return false;
        for (const auto& candidate : *candidates) {
            if (!candidate_ok(candidate, lenient)) return false;
        }
    }
    return true;
}

errors::Failure unsupported_shape() {
    return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kUnsupportedShape));
}

// One event per content part that carries "logprobs"; a part's position is its content index.
std::expected<void, errors::Failure> content_events(std::uint32_t output_index, std::string_view item_id,
                                                    const bj::array& content, std::string_view phase,
                                                    std::vector<Event>& out) {
    // Parts that are not objects or lack the key are skipped but still counted, so the index
    // matches the place in the content list.
    for (std::size_t position = 0; position < content.size(); ++position) {
        const auto* part = content[position].if_object();
        if (!part) continue;
        const bj::value* records = part->if_contains("logprobs");
        if (!records) continue;
        // A null list is passed on as an event holding null; anything else must pass the strict
        // check.
        if (!records->is_null() && !records_are_bounded(*records, false)) return std::unexpected(unsupported_shape());
        auto content_index = bounded_position(position, openai::kContentIndexLabel);
        if (!content_index) return std::unexpected(std::move(content_index.error()));
        out.emplace_back(Event::ProviderResponsesLogprobs{output_index, std::string(item_id), *content_index,
                                                          std::string(phase), *records});
    }
    return {};
}

}  // namespace

const bj::value* payload_records(const bj::object& payload) noexcept {
    // A logprobs key on the payload itself wins, even when null, and the part is then not looked
    // at. The pointer returned points into the payload and is valid no longer than it.
    if (const auto* records = payload.if_contains("logprobs")) return records;
    if (const auto* part = payload.if_contains("part")) {
        if (const auto* object = part->if_object()) return object->if_contains("logprobs");
    }
    return nullptr;
}

std::uint64_t compact_json_length(const bj::value& value) noexcept {
    switch (value.kind()) {
        case bj::kind::null: return 4;
        case bj::kind::bool_: return value.get_bool() ? 4 : 5;
        case bj::kind::int64: return integer_length(value.get_int64());
        case bj::kind::uint64: return integer_length(value.get_uint64());
        case bj::kind::double_: return double_length(value.get_double());
        case bj::kind::string: {
            const auto& s = value.get_string();
            return string_length(std::string_view(s.data(), s.size()));
        }
        case bj::kind::array: {
            const auto& list = value.get_array();
            // Two brackets and a comma between neighbours: [1,true] is 2 + 1 + 1 + 4 = 8. The sums
            // saturate, so a huge value stays above the limit instead of wrapping round to a small
            // one.
            std::uint64_t length = 2 + (list.empty() ? 0 : list.size() - 1);
            for (const auto& element : list) length = saturating::add(length, compact_json_length(element));
            return length;
        }
        case bj::kind::object: {
            const auto& object = value.get_object();
            std::uint64_t length = 2 + (object.empty() ? 0 : object.size() - 1);
            for (const auto& member : object) {
                const std::string_view key(member.key().data(), member.key().size());
                length = saturating::add(length, string_length(key) + 1);
                length = saturating::add(length, compact_json_length(member.value()));
            }
            return length;
        }
    }
    return 4;
}

RetainedBytes records_retained_bytes(const bj::value& value) {
    const std::uint64_t bytes = compact_json_length(value);
    return RetainedBytes{bytes <= kMaxRecordsBytes, bytes};
}

bool records_are_bounded(const bj::value& value, bool lenient) {
    const auto* records = value.if_array();
    if (!records) return false;
    if (records->empty()) return true;
    // The limit covers the whole list, with members that record_ok does not look at, so unknown
    // keys cannot carry it past the bound.
    if (compact_json_length(value) > kMaxRecordsBytes) return false;
    for (const auto& record : *records) {
        if (!record_ok(record, lenient)) return false;
    }
    return true;
}

std::expected<std::uint32_t, errors::Failure> bounded_position(std::uint64_t position, std::string_view label) {
    // 4294967295 is the last position that fits; one more is refused, where the cast alone would
    // turn it into 0.
    if (position > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(malformed(std::string(label) + " exceeds the supported range"));
    }
    return static_cast<std::uint32_t>(position);
}

std::expected<std::vector<Event>, errors::Failure> item_done_events(std::uint32_t output_index,
                                                                    const bj::object& item) {
    std::vector<Event> out;
    const auto* id = item.if_contains("id");
    const auto* content = item.if_contains("content");
    // An item without an id string or a content array has nothing to report, which is an empty
    // result and not a failure.
    if (!id || !id->is_string() || !content || !content->is_array()) return out;
    const auto& text = id->get_string();
    auto done = content_events(output_index, std::string_view(text.data(), text.size()), content->get_array(),
                               "item_done", out);
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

std::expected<std::vector<Event>, errors::Failure> terminal_events(const bj::object& response) {
    std::vector<Event> out;
    const auto* output = response.if_contains("output");
    if (!output || !output->is_array()) return out;
    const auto& items = output->get_array();
    for (std::size_t position = 0; position < items.size(); ++position) {
        const auto* item = items[position].if_object();
        if (!item) continue;
        const auto* type = item->if_contains("type");
        const auto* id = item->if_contains("id");
        if (!type || !type->is_string() || type->get_string() != "message" || !id || !id->is_string()) continue;
        // An index given by the item wins; otherwise its place in the output list serves, with
        // skipped items counted. An index that cannot be read fails the response even if the item
        // has no content.
        std::expected<std::uint32_t, errors::Failure> output_index =
            item->contains("output_index") ? openai::openai_index(*item, "output_index", openai::kOutputIndexLabel)
                                           : bounded_position(position, openai::kOutputIndexLabel);
        if (!output_index) return std::unexpected(std::move(output_index.error()));
        const auto* content = item->if_contains("content");
        if (!content || !content->is_array()) continue;
        const auto& text = id->get_string();
        auto done = content_events(*output_index, std::string_view(text.data(), text.size()), content->get_array(),
                                   "terminal", out);
        if (!done) return std::unexpected(std::move(done.error()));
    }
    return out;
}

}  // namespace responses_logprobs
}  // namespace qvn::dialects
