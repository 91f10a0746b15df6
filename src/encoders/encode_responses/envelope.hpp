// The request facts a Responses answer repeats in every response object, read from the control
// plane's admission, a WebSocket frame or a fixture, with the per-rung reasoning flags.
#pragma once
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::encode_responses::envelope {

// {"effort": null, "summary": null}
boost::json::value default_reasoning();
// "auto"
boost::json::value default_tool_choice();

struct ResponsesEnvelope {
    // Fields in declaration order, which is also the position order of the array form.
    boost::json::value metadata;
    bool parallel_tool_calls = true;
    boost::json::value temperature;
    boost::json::value top_p;
    boost::json::value reasoning = default_reasoning();
    std::vector<std::string> ignored_parameters;
    boost::json::value tool_choice = default_tool_choice();
    boost::json::value tools = boost::json::array();
    boost::json::value max_output_tokens;
    boost::json::value previous_response_id;
    bool include_encrypted_reasoning = false;

    // Runtime flags of one rung; never read from or written to JSON.
    bool reasoning_exposed = false;     // the deployment exposes route reasoning
    bool reasoning_shown = false;       // reasoning may be shown on this rung
    bool reasoning_suppressed = false;  // provider summaries and thinking are dropped

    // Every field at its default, the runtime flags off.
    static ResponsesEnvelope default_envelope() { return {}; }
};

inline constexpr std::size_t kFieldCount = 11;

// The object form (unknown keys skipped) or the array form (at most eleven elements, in field
// order). The error is the reader's text.
std::expected<ResponsesEnvelope, std::string> read_envelope(const boost::json::value& value);

// One JSON document (whitespace around it allowed, a key given twice refused) read as above.
std::expected<ResponsesEnvelope, std::string> read_envelope_text(std::string_view text);

}  // namespace qvn::encode_responses::envelope
