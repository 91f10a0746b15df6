// The control plane's admission of one text request (Chat Completions, Responses, Messages):
// the record, the decisions derived from it, and the served headers that report the rung.
#pragma once
#include "admission/request_policy.hpp"
#include "admission/throttle_backoff.hpp"
#include "admission/wire.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "guardrails/plan.hpp"
#include "hosted/encoder_wiring.hpp"
#include "hosted/tool_search.hpp"
#include "hosted/web_search.hpp"
#include "json/fault.hpp"
#include "json/reader.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::admission {

enum class OutputGuardrailMode : std::uint8_t { off, buffer, stream };

// "off", "buffer", "stream"
std::string_view output_guardrail_mode_name(OutputGuardrailMode mode);

struct Admission {
    // Fields in declaration order (the order of the array form).
    std::string request_id;
    std::string alias;
    std::string alias_revision_id;
    bool stream = false;
    bool include_usage = false;
    std::string exact_model_id;
    std::string route_reason;
    std::vector<waterfall::wire::DeploymentWire> route;
    std::vector<std::string> ignored_parameters;
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;
    std::optional<std::uint32_t> physical_route_cap;
    std::optional<request_policy::Backoff> backoff;
    bool refusal_failover = false;
    std::optional<throttle_backoff::ThrottleRedial> throttle_redial;
    std::optional<encode_responses::envelope::ResponsesEnvelope> envelope;
    OutputGuardrailMode output_guardrail = OutputGuardrailMode::off;
    bool guardrail_input_pending = false;
    std::optional<guardrails::plan::OutputPlan> guardrail_output_plan;
    std::optional<std::uint64_t> input_token_estimate;
    std::optional<std::uint64_t> maximum_output_tokens;
    std::optional<std::string> caller_scope;
    // The hosted web-search and tool-search blocks; null or absent is none.
    std::optional<web_search::WebSearchAdmission> web_search;
    std::optional<tool_search::ToolSearchAdmission> tool_search;

    // Not read from JSON: empty when read; the text routes put in the winning attempt's rounds.
    std::vector<tool_search::ToolSearchRound> tool_search_rounds;

    // The rung at route_depth, when the route has one.
    const waterfall::wire::DeploymentWire* rung_at(std::uint64_t route_depth) const;

    // Guarded streaming: the answer may stream incrementally under the "stream" guardrail.
    bool stream_incremental(std::uint64_t route_depth) const;
    // A new envelope (the admission's or the default) with the serving rung's reasoning flags.
    encode_responses::envelope::ResponsesEnvelope responses_envelope_at(std::uint64_t route_depth) const;
    // False when a rung asks the provider for logprobs that the answer could not carry intact;
    // the Chat route then refuses the admission, so false also writes the diagnostic line.
    bool preserves_chat_probabilities() const;
    // What the hosted-tool replays, citations and usage counts read; refers into this admission.
    tool_search::HostedRequest hosted() const;
    // Lets go of what only a provider request reads: each rung's headers (its credentials), JSON
    // payload and raw body. For a committed stream, which sends no request again; a raw body
    // stays present, emptied.
    void release_request_parts();
};

inline constexpr std::size_t kFieldCount = 24;
// Positions an array must fill: through `maximum_same_deployment_attempts`.
inline constexpr std::size_t kMinPositional = 11;

// The method whose reply an admission is, as the refusal line names it (the route's own
// constant names the call).
inline constexpr std::string_view kAdmitMethod = "admit";

// An object, or an array of 11 to 24 values in declaration order. Any error makes the whole
// admission unreadable; its text is for tests only. A refusal writes the diagnostic line that
// names the member at fault (`json::write_refused_reply`).
std::expected<Admission, std::string> read_admission(const boost::json::value& value);
// The same reader, silent, with the refusal placed.
std::expected<Admission, json::Fault> read_admission_located(const boost::json::value& value);

// Repeated keys of an admission object, for json::Duplicates::decide: a key of the hosted
// web-search or tool-search block (or of a source in its results) given twice in its object is
// refused, with the diagnostic line; every other repeat keeps its last value.
bool refuses_repeated_key(std::span<const json::PathStep> path, std::string_view key);

// The admission from the `admit` reply's text under that rule (one line for any refusal).
std::expected<Admission, std::string> read_admission_text(std::string_view text);

// What the route knows about the attempt that served the answer.
struct ServedFacts {
    std::uint64_t route_depth = 0;
    bool replay_repair = false;             // encrypted reasoning was stripped for a replay repair
    bool empty_completion_warning = false;  // the answer carries the empty-completion warning
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Served header names (the single-answer routes write the first nine in their own order).
inline constexpr std::string_view kRequestIdHeader = "x-request-id";
inline constexpr std::string_view kAliasHeader = "x-gateway-alias";
inline constexpr std::string_view kAliasRevisionHeader = "x-gateway-alias-revision";
inline constexpr std::string_view kClientRequestIdHeader = "x-client-request-id";
inline constexpr std::string_view kCanonicalModelHeader = "x-gateway-canonical-model";
inline constexpr std::string_view kProviderHeader = "x-gateway-provider";
inline constexpr std::string_view kDeploymentHeader = "x-gateway-deployment";
inline constexpr std::string_view kRouteDepthHeader = "x-gateway-route-depth";
inline constexpr std::string_view kRouteReasonHeader = "x-gateway-route-reason";
inline constexpr std::string_view kZdrHeader = "x-gateway-zdr-constrained";
inline constexpr std::string_view kReplayRepairHeader = "x-gateway-replay-repair";
inline constexpr std::string_view kWarningHeader = "x-gateway-warning";

// The served response headers, in their fixed order; conditional ones only when they apply.
HeaderList served_headers(const Admission& admission, std::optional<std::string_view> client_request_id,
                          const ServedFacts& facts);

}  // namespace qvn::admission
