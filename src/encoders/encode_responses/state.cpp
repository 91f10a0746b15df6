/*
 * Renders the accumulated state of messages, reasoning and tool calls as Responses JSON items.
 * Messages have two renderings, one building Boost.JSON objects and one appending text directly,
 * and both must change together to keep their bytes equal. In the item renderings the state's own
 * status takes precedence over the caller's default.
 */
#include "encoders/encode_responses/state.hpp"

#include "json/writer.hpp"

namespace qvn::encode_responses::state {

namespace bj = boost::json;

std::string_view status_name(StatusCode code) noexcept {
    switch (code) {
        case kInProgress:
            return "in_progress";
        case kCompleted:
            return "completed";
        default:
            return "incomplete";
    }
}

// The switch has no default label, so a compiler can warn when an enumerator is added.
StatusCode status_code(events::ProviderOutputItemStatus status) noexcept {
    switch (status) {
        case events::ProviderOutputItemStatus::in_progress:
            return kInProgress;
        case events::ProviderOutputItemStatus::completed:
            return kCompleted;
        case events::ProviderOutputItemStatus::incomplete:
            break;
    }
    return kIncomplete;
}

// The pointer aims into probability_records, so a later store_records that adds a phase may leave
// it dangling. Null makes the renderings omit "logprobs".
const bj::value* MessageState::records_at(std::string_view phase_name) const noexcept {
    for (const auto& [name, records] : probability_records)
        if (name == phase_name) return &records;
    return nullptr;
}

// Overwrites an existing phase in place, keeping one entry per name; records_at returns the first
// match and relies on this.
void MessageState::store_records(std::string_view phase_name, bj::value records) {
    for (auto& [name, stored] : probability_records) {
        if (name == phase_name) {
            stored = std::move(records);
            return;
        }
    }
    probability_records.emplace_back(std::string(phase_name), std::move(records));
}

bj::object MessageState::text_part(const bj::value* logprobs) const {
    bj::object part;
    part.reserve(4);
    part["type"] = "output_text";
    part["text"] = text;
    part["annotations"] = annotations;
    // Only a null pointer omits the member; a stored JSON null is still written.
    if (logprobs) part["logprobs"] = *logprobs;
    return part;
}

bj::object MessageState::refusal_part() const {
    bj::object part;
    part.reserve(2);
    part["type"] = "refusal";
    part["refusal"] = refusal;
    return part;
}

// The has_ flags decide which parts appear, not the strings: has_text with empty text still gives
// a part. Text comes before refusal.
bj::object MessageState::item_at_phase(bool include_content, StatusCode default_status,
                                       std::string_view phase_name) const {
    bj::array content;
    if (include_content) {
        if (has_text) content.emplace_back(text_part(records_at(phase_name)));
        if (has_refusal) content.emplace_back(refusal_part());
    }
    bj::object item;
    item.reserve(6);
    item["id"] = item_id;
    item["type"] = "message";
    item["role"] = "assistant";
    item["status"] = status_name(status.value_or(default_status));
    item["content"] = std::move(content);
    if (phase) item["phase"] = events::message_phase_name(*phase);
    return item;
}

// Boost.JSON objects keep insertion order, so the members here must follow the order in text_part.
void MessageState::append_text_part(std::string& out, const bj::value* logprobs) const {
    out += "{\"type\":\"output_text\",\"text\":";
    encode::append_json_string(out, text);
    out += ",\"annotations\":";
    encode::append_json(out, annotations);
    if (logprobs) {
        out += ",\"logprobs\":";
        encode::append_json(out, *logprobs);
    }
    out += '}';
}

void MessageState::append_refusal_part(std::string& out) const {
    out += "{\"type\":\"refusal\",\"refusal\":";
    encode::append_json_string(out, refusal);
    out += '}';
}

void MessageState::append_item_at_phase(std::string& out, bool include_content, StatusCode default_status,
                                        std::string_view phase_name) const {
    out += "{\"id\":";
    encode::append_json_string(out, item_id);
    out += ",\"type\":\"message\",\"role\":\"assistant\",\"status\":\"";
    // Appended without escaping, which holds because the three status names contain no quotes,
    // backslashes or control characters.
    out += status_name(status.value_or(default_status));
    out += "\",\"content\":[";
    if (include_content) {
        if (has_text) append_text_part(out, records_at(phase_name));
        // A separator is needed only when both parts are present.
        if (has_text && has_refusal) out += ',';
        if (has_refusal) append_refusal_part(out);
    }
    out += ']';
    if (phase) {
        out += ",\"phase\":";
        encode::append_json_string(out, events::message_phase_name(*phase));
    }
    out += '}';
}

bj::object summary_part(std::string_view text) {
    bj::object part;
    part.reserve(2);
    part["type"] = "summary_text";
    part["text"] = text;
    return part;
}

// "summary" is present even when the parts are left out, as an empty array. The summary index is
// not written: parts 0 and 2 end up at array positions 0 and 1.
bj::object ReasoningState::item(bool include_summary, StatusCode default_status, bool include_encrypted) const {
    bj::array parts;
    if (include_summary) {
        parts.reserve(summary.size());
        for (const auto& [index, text] : summary) parts.emplace_back(summary_part(text));
    }
    bj::object item;
    item.reserve(5);
    item["id"] = item_id;
    item["type"] = "reasoning";
    item["summary"] = std::move(parts);
    item["status"] = status_name(status.value_or(default_status));
    if (include_encrypted && encrypted_content) item["encrypted_content"] = *encrypted_content;
    return item;
}

// `custom` selects both the type and the name of the input member, so the two must switch
// together. The input is written as a JSON string, not as parsed JSON.
bj::object ToolState::item(StatusCode default_status) const {
    bj::object item;
    item.reserve(8);
    if (item_id) item["id"] = *item_id;
    item["type"] = custom ? "custom_tool_call" : "function_call";
    item["call_id"] = call_id;
    item["name"] = name;
    if (namespace_) item["namespace"] = *namespace_;
    if (caller) item["caller"] = *caller;
    item[custom ? "input" : "arguments"] = arguments;
    item["status"] = status_name(status.value_or(default_status));
    return item;
}

}  // namespace qvn::encode_responses::state
