// One rung of a route: a provider deployment as the control plane describes it, read from the
// admission's JSON value or from the buffered text of a tool-search round reply.
#pragma once
#include "admission/throttle_backoff.hpp"
#include "json/fault.hpp"
#include "rt/time.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::waterfall::wire {

// The client's view of a tool the provider knows under another name.
struct NativeToolTranslation {
    std::string client_name;
    std::optional<std::string> client_namespace;
    bool custom = false;  // a custom tool: its input travels as the "input" text
};

// Members in declaration order (the order of the array form). Never changed once read; a
// copy is complete and independent, the created-cache token count included.
struct DeploymentWire {
    std::string provider;
    std::string deployment_id;
    std::string exact_model_id;
    std::string dialect;
    std::string url;
    // Names exactly as written; a name given twice keeps its last value.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string model_id;
    bool billing_customer_managed = false;
    bool explicit_cache = false;
    bool automatic_cache = false;
    double timeout_seconds = 0;
    boost::json::value upstream_payload;  // null when absent
    std::optional<std::string> upstream_body;
    std::optional<std::string> fireworks_reasoning_route_sha256;
    std::optional<std::string> hunyuan_reasoning_route_sha256;
    bool reasoning_output_exposed = false;
    bool reasoning_output_hidden = false;
    std::vector<std::string> stop_sequences;
    bool serialize_tool_calls = false;
    bool cache_writes_within_reads = false;
    // Keyed by the tool name as the provider sees it.
    std::map<std::string, NativeToolTranslation, std::less<>> native_tool_translation;
    bool image_output = false;
    std::string idempotency_key;
    std::optional<double> time_to_first_byte_base_seconds;
    std::optional<double> time_to_first_byte_seconds_per_million_input_tokens;
    std::optional<double> time_to_first_token_base_seconds;
    std::uint32_t throttle_redial_budget = 0;
    std::optional<throttle_backoff::ThrottleRedial> throttle_redial;
    bool zdr_constrained = false;
    std::optional<std::vector<std::string>> failover_only_on;
    bool capture_logprobs = false;

    // Not a JSON key: set only on a cached rung whose cache the attempt created.
    std::optional<std::uint64_t> created_cache_token_count;

    // max(timeout_seconds, 0.001) s between signs of progress; NaN takes the floor and a value
    // too large for a duration is the far future.
    rt::Duration idle_timeout() const;
};

inline constexpr std::size_t kFieldCount = 31;
// Positions an array must fill: through `idempotency_key`.
inline constexpr std::size_t kMinPositional = 23;

// True for the 31 key names, compared exactly.
bool is_wire_key(std::string_view key);

// One rung from a JSON value: an object (unknown keys skipped unexamined) or an array of
// 23 to 31 values in declaration order.
std::expected<DeploymentWire, std::string> read_wire(const boost::json::value& value);

// A route: a JSON array of rungs, read in order; the first unreadable rung fails the list.
std::expected<std::vector<DeploymentWire>, std::string> read_route(const boost::json::value& value);

// The same two readers, placing a failure for the diagnostic line: the member path is relative
// to the rung ("timeout_seconds") or to the route ("[1].timeout_seconds"), and the fault's
// text is the one the readers above return.
std::expected<DeploymentWire, json::Fault> read_wire_located(const boost::json::value& value);
std::expected<std::vector<DeploymentWire>, json::Fault> read_route_located(const boost::json::value& value);

// One rung from its own JSON text, white space around it allowed. Unlike a JSON value, the
// text still shows a key written twice: a rung key repeated in the rung object is refused,
// while repeats inside its values (header names, payload keys) keep their last value.
std::expected<DeploymentWire, std::string> read_wire_text(std::string_view text);

}  // namespace qvn::waterfall::wire
