// The capture record: the durable copy of one captured request, its full and update JSON forms
// (written straight into a bounded buffer, key by key), its validity rule and its sizes.
#pragma once
#include "capture/record/budget.hpp"
#include "capture/record/logprobs.hpp"
#include "capture/record/metrics.hpp"
#include "capture/spill/spill.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::capture::record {

inline constexpr std::string_view kSpilledNotSerializable = "the enum variant Response::Spilled cannot be serialized";

using SharedValue = std::shared_ptr<const boost::json::value>;

enum class Protocol { chat_completions, responses, messages };
std::string_view protocol_name(Protocol protocol);
// A string naming one of the three, or a one-member object of that name with a null value.
std::expected<Protocol, std::string> read_protocol(const boost::json::value& value);

struct Scope {
    std::string organization_id;
    std::string identity_id;
    std::string application_id;
};
// Exactly the three keys, each a string, or an array of the three strings in that order.
std::expected<Scope, std::string> read_scope(const boost::json::value& value);

struct Request {
    std::string request_id;
    Scope scope;
    Protocol protocol = Protocol::chat_completions;
    std::optional<std::string> model_id;
    // Immutable while shared; a change copies it first.
    SharedValue context = std::make_shared<boost::json::value>();

    // The exact length of the request object in the full JSON form.
    static std::uint64_t json_bytes(const Request& request);
};

struct JsonResponse {
    std::uint16_t status = 0;
    boost::json::value body;
    std::optional<std::string> source_json;
};

struct SseResponse {
    std::uint16_t status = 0;
    boost::json::array frames;
    bool truncated = false;
    bool client_disconnected = false;
    std::optional<std::string> source_json;
};

// The body still in a spill file; only the split form can carry it.
struct SpilledResponse {
    std::shared_ptr<spill::SpillFile> file;
    std::uint16_t status = 0;
    bool sse = false;
    bool truncated = false;
    bool client_disconnected = false;
};

struct Response {
    std::variant<JsonResponse, SseResponse, SpilledResponse> kind;

    // The exact length of the response object in the record JSON (256 for a spilled one).
    static std::uint64_t json_bytes(const Response& response);
};

// A text the record holds, or a copy made because the stored one had to change.
using Text = std::variant<std::string_view, std::string>;
inline std::string_view view(const Text& text) {
    if (const auto* borrowed = std::get_if<std::string_view>(&text)) return *borrowed;
    return std::get<std::string>(text);
}

struct DurableReasoning {
    std::optional<Text> reasoning;
    std::optional<Text> source_json;
};

struct DurableGeminiParts {
    // Null when the stored parts are written as they are.
    std::optional<std::vector<SharedValue>> owned;
    const std::vector<SharedValue>* stored = nullptr;
    std::optional<Text> source_json;

    const std::vector<SharedValue>& parts() const { return owned ? *owned : *stored; }
};

struct Record {
    std::uint32_t schema_version = 1;
    Request request;
    std::optional<Response> response;
    std::optional<boost::json::value> transport;
    std::optional<std::string> provider_reasoning;
    std::optional<std::string> provider_reasoning_source_json;
    std::optional<std::string> provider_tool_calls_json;
    std::optional<std::string> deployment_id;
    std::optional<metrics::Metrics> metrics;
    std::vector<SharedValue> gemini_thought_parts;
    std::optional<std::string> gemini_thought_parts_source_json;
    double captured_at = 0.0;
    std::optional<logprobs::Captured> provider_logprobs;
    // Never written by the JSON form.
    bool prompt_checkpointed = false;
    std::optional<std::string> wire_request_body;
    std::shared_ptr<spill::PendingPart> messages_part;

    // The record as one compact object; `update` writes schema version 2 and no context.
    // Stops at the first error: the byte budget, or a spilled response.
    static std::expected<void, std::string> serialize_update(const Record& record, budget::Writer& writer,
                                                            bool update);
    static bool valid(const Record& record);
    static DurableReasoning durable_reasoning(const Record& record);
    static DurableGeminiParts durable_gemini_parts(const Record& record);
    // Estimated memory of the record, for the pending and delivery reservations.
    static std::uint64_t heap_bytes(const Record& record);
};

// Drops the record's logprob capture unless its response is a clean success; with `keep` (the
// response is judged later) nothing changes. Answers the bytes released.
std::uint64_t align_logprobs_with_response(Record& record, bool keep);

// Member writers shared by the record's forms (each writes a comma unless `first`, the key and
// the value).
void write_metrics(budget::Writer& writer, const std::optional<metrics::Metrics>& metrics, bool first);
void write_usage(budget::Writer& writer, const std::optional<events::Usage>& usage, bool first);
void write_logprobs(budget::Writer& writer, const logprobs::Captured& captured, bool first);
void write_response(budget::Writer& writer, const std::optional<Response>& response, bool first);
// A text member, null when absent (a comma first unless `first`).
void write_optional_text(budget::Writer& writer, std::string_view key, const std::optional<std::string>& text,
                         bool first = false);
void write_optional_text(budget::Writer& writer, std::string_view key, const std::optional<Text>& text);
// "gemini_thought_parts": the durable parts as an array (a comma first).
void write_gemini_parts(budget::Writer& writer, const DurableGeminiParts& parts);

// The same objects as JSON values, for the forms that build a value first.
boost::json::value metrics_value(const metrics::Metrics& metrics);
boost::json::value logprobs_value(const logprobs::Captured& captured);

}  // namespace qvn::capture::record
