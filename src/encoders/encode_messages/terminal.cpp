/*
 * Builds the fixed JSON pieces of a Messages answer from terminal events, usage records and public
 * errors. The functions share no state. Token counts pass through messages_usage_counts, which
 * turns a possibly missing record into four plain numbers, and these go out either as a JSON tree
 * or as text appended to a string.
 */
#include "encoders/encode_messages/terminal.hpp"

#include "base/saturating.hpp"
#include "json/writer.hpp"

#include <boost/json/object.hpp>

namespace qvn::encode_messages {

namespace {

namespace bj = boost::json;
using E = events::Event;

}  // namespace

namespace terminal {

// The kind of the terminal event is tested before the tool flag, so an answer cut short after a
// tool call began reports "max_tokens" and not "tool_use". The flag decides only when none of the
// three kinds matches.
std::string_view stop_reason(const events::Event& terminal, bool tool_use_started) {
    if (terminal.is<E::Incomplete>()) return "max_tokens";
    if (terminal.is<E::CompletedAtStopSequence>()) return "stop_sequence";
    if (terminal.is<E::PausedTurn>()) return "pause_turn";
    return tool_use_started ? "tool_use" : "end_turn";
}

bj::value message_delta_body(const events::Event& terminal, bool tool_use_started,
                             const bj::value* safeguard_results) {
    bj::object body;
    body.reserve(3);
    body["stop_reason"] = stop_reason(terminal, tool_use_started);
    if (const auto* stopped = terminal.get_if<E::CompletedAtStopSequence>()) {
        body["stop_sequence"] = stopped->stop_sequence;
    } else {
        // Written as null instead of being left out, so the body has both keys whatever the
        // terminal kind.
        body["stop_sequence"] = nullptr;
    }
    if (safeguard_results) body["safeguard_results"] = *safeguard_results;
    return body;
}

}  // namespace terminal

namespace usage {

bj::value usage_object(std::uint64_t input, std::uint64_t cache_creation, std::uint64_t cache_read,
                       std::uint64_t output) {
    bj::object object;
    object.reserve(4);
    object["input_tokens"] = input;
    object["cache_creation_input_tokens"] = cache_creation;
    object["cache_read_input_tokens"] = cache_read;
    object["output_tokens"] = output;
    return object;
}

UsageCounts messages_usage_counts(const events::Usage* usage) {
    // A record missing either total gives four zeros, even if it did report cache counts.
    if (!usage || !usage->input_tokens || !usage->output_tokens) return {};
    std::uint64_t cache_read = usage->cached_input_tokens.value_or(0);
    std::uint64_t cache_creation = usage->cache_creation_input_tokens.value_or(0);
    // The reported input includes cache reads and writes, so both are taken off: 1000 input with
    // 600 read and 100 written leaves 300. Saturation stops at 0 where plain unsigned arithmetic
    // would wrap, as with 100 input and 150 read.
    std::uint64_t input = saturating::sub(saturating::sub(*usage->input_tokens, cache_read), cache_creation);
    return {input, cache_creation, cache_read, *usage->output_tokens};
}

bj::value messages_usage(const events::Usage* usage) {
    const UsageCounts counts = messages_usage_counts(usage);
    return usage_object(counts.input, counts.cache_creation, counts.cache_read, counts.output);
}

// The keys are constants and the values integers, so nothing needs escaping. A member added or
// moved here must change in usage_object as well, or the two forms differ.
void append_usage_object(std::string& out, const UsageCounts& counts) {
    out += "{\"input_tokens\":";
    encode::append_json_integer(out, counts.input);
    out += ",\"cache_creation_input_tokens\":";
    encode::append_json_integer(out, counts.cache_creation);
    out += ",\"cache_read_input_tokens\":";
    encode::append_json_integer(out, counts.cache_read);
    out += ",\"output_tokens\":";
    encode::append_json_integer(out, counts.output);
    out += '}';
}

}  // namespace usage

namespace errors {

bj::value anthropic_error_body(const qvn::errors::PublicError& error) {
    std::string_view type;
    switch (error.status_code) {
        case 401: type = "authentication_error"; break;
        case 403: type = "permission_error"; break;
        case 404: type = "not_found_error"; break;
        case 413: type = "request_too_large"; break;
        case 429: type = "rate_limit_error"; break;
        case 503: type = "overloaded_error"; break;
        // The error's own type counts only for statuses not listed above: a 400 marked
        // "invalid_request_error" keeps that type, while a 502 marked "all_routes_failed" becomes
        // "api_error".
        default: type = error.error_type == "invalid_request_error" ? "invalid_request_error" : "api_error";
    }
    std::string message = error.message;
    // The body has no member for the parameter, so its name joins the message: "Bad value" with
    // param "top_p" becomes "Bad value (param: top_p)".
    if (error.param && !error.param->empty()) {
        message += " (param: ";
        message += *error.param;
        message += ')';
    }
    bj::object inner;
    inner.reserve(3);
    inner["type"] = type;
    inner["message"] = std::move(message);
    if (error.refusal_reason) inner["refusal_reason"] = qvn::errors::refusal_reason_name(*error.refusal_reason);
    bj::object body;
    body.reserve(2);
    body["type"] = "error";
    body["error"] = std::move(inner);
    return body;
}

}  // namespace errors

}  // namespace qvn::encode_messages
