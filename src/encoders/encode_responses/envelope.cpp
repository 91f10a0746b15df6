/*
 * Turns a JSON tree or a JSON text into a ResponsesEnvelope. Both the object and the array form
 * end in read_field, which takes a field's position and stores or refuses its value; the object
 * form first finds that position by looking the key up in kFieldNames. The envelope starts with
 * the struct's defaults, so a field the input leaves out keeps them. The first refused value ends
 * the read with its error text and no envelope.
 */
#include "encoders/encode_responses/envelope.hpp"

#include "json/fields.hpp"
#include "json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>

namespace qvn::encode_responses::envelope {

namespace {

namespace bj = boost::json;

// The index here is the number read_field switches on and the position in the array form, so the
// order must match those cases. A name moved alone would send an object's value to a different
// field.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "metadata", "parallel_tool_calls", "temperature",       "top_p",
    "reasoning", "ignored_parameters", "tool_choice",       "tools",
    "max_output_tokens", "previous_response_id", "include_encrypted_reasoning"};

std::expected<bool, std::string> read_bool(std::string_view key, const bj::value& value) {
    if (!value.is_bool()) return std::unexpected(json::invalid_type(key, "a boolean", value));
    return value.get_bool();
}

// Fields held as JSON values are copied with no type check, so null or any other shape passes;
// only the two flags and the list of strings can fail.
std::expected<void, std::string> read_field(ResponsesEnvelope& envelope, std::size_t field, const bj::value& value) {
    switch (field) {
        case 0:
            envelope.metadata = value;
            return {};
        case 1: {
            auto flag = read_bool(kFieldNames[field], value);
            if (!flag) return std::unexpected(std::move(flag.error()));
            envelope.parallel_tool_calls = *flag;
            return {};
        }
        case 2:
            envelope.temperature = value;
            return {};
        case 3:
            envelope.top_p = value;
            return {};
        case 4:
            envelope.reasoning = value;
            return {};
        case 5: {
            if (!value.is_array())
                return std::unexpected(json::invalid_type(kFieldNames[field], "an array of strings", value));
            // The names gather in a local list and move into the envelope only after each element
            // proved to be a string, so a failure leaves the field as it was.
            std::vector<std::string> names;
            names.reserve(value.get_array().size());
            for (const auto& name : value.get_array()) {
                if (!name.is_string()) return std::unexpected(json::invalid_type(kFieldNames[field], "a string", name));
                names.emplace_back(name.get_string());
            }
            envelope.ignored_parameters = std::move(names);
            return {};
        }
        case 6:
            envelope.tool_choice = value;
            return {};
        case 7:
            envelope.tools = value;
            return {};
        case 8:
            envelope.max_output_tokens = value;
            return {};
        case 9:
            envelope.previous_response_id = value;
            return {};
        // Position 10, the last field. Both loops in read_envelope stay below kFieldCount, so no
        // higher number arrives; a further field needs its own case or it would be read as this
        // flag.
        default: {
            auto flag = read_bool(kFieldNames[field], value);
            if (!flag) return std::unexpected(std::move(flag.error()));
            envelope.include_encrypted_reasoning = *flag;
            return {};
        }
    }
}

}  // namespace

bj::value default_reasoning() {
    bj::object reasoning;
    reasoning.reserve(2);
    reasoning["effort"] = nullptr;
    reasoning["summary"] = nullptr;
    return reasoning;
}

bj::value default_tool_choice() { return bj::string("auto"); }

std::expected<ResponsesEnvelope, std::string> read_envelope(const bj::value& value) {
    ResponsesEnvelope envelope;
    if (value.is_array()) {
        const auto& elements = value.get_array();
        // A shorter array is accepted: two elements set metadata and parallel_tool_calls and leave
        // the other nine fields alone. The message spells out 11, so it must change together with
        // kFieldCount.
        if (elements.size() > kFieldCount)
            return std::unexpected("invalid length " + std::to_string(elements.size()) +
                                   ", expected at most 11 elements");
        for (std::size_t i = 0; i < elements.size(); ++i) {
            auto read = read_field(envelope, i, elements[i]);
            if (!read) return std::unexpected(std::move(read.error()));
        }
        return envelope;
    }
    if (!value.is_object())
        return std::unexpected("invalid type: expected a Responses envelope, found " +
                               std::string(json::type_name(value)));
    // A tree cannot hold a key twice; the text reader refuses a repeated key before this.
    for (const auto& member : value.get_object()) {
        // A key that matches no name runs this loop out without an error or a change to the
        // envelope.
        for (std::size_t i = 0; i < kFieldCount; ++i) {
            if (member.key() != kFieldNames[i]) continue;
            auto read = read_field(envelope, i, member.value());
            if (!read) return std::unexpected(std::move(read.error()));
            break;
        }
    }
    return envelope;
}

std::expected<ResponsesEnvelope, std::string> read_envelope_text(std::string_view text) {
    auto parsed = json::parse(text);
    // Only the message of the parse error is passed on, so syntax and shape errors reach the
    // caller as the same plain string.
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return read_envelope(*parsed);
}

}  // namespace qvn::encode_responses::envelope
