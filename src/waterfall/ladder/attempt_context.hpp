// The per-request input of the attempt ladder and of each attempt: what the text routes take
// from the admission and the serve configuration, read-only while the ladder runs.
#pragma once
#include "admission/request_policy.hpp"
#include "admission/throttle_backoff.hpp"
#include "admission/wire.hpp"
#include "bridge/bridge.hpp"
#include "events/events.hpp"
#include "hosted/tool_search.hpp"
#include "hosted/web_search.hpp"
#include "rt/time.hpp"
#include "upstream/provider_client.hpp"
#include "waterfall/relay/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::waterfall {

namespace output_guardrails {

// What the output guardrail of a collected answer needs besides its events.
struct OutputGuardrailContext {
    // The admission's web search (borrowed from the admission, which outlives the request).
    const web_search::WebSearchAdmission* web_search = nullptr;
    // The tool-search prelude in the Responses shape; else in the Messages shape.
    bool responses_surface = false;

    // The hosted-search prelude put in front of the collected events: the web-search events
    // when there is a web search, then the tool-search events of the rounds.
    std::vector<events::Event> events(std::string_view request_id,
                                      std::span<const tool_search::ToolSearchRound> rounds) const;
};

}  // namespace output_guardrails

// Built by the text routes; the references it holds (route, blocks, client) belong to the
// request and outlive the ladder.
struct AttemptContext {
    std::optional<throttle_backoff::ThrottleRedial> throttle_redial;
    std::optional<request_policy::Backoff> backoff;
    std::optional<std::uint32_t> physical_route_cap;
    std::uint32_t maximum_total_attempts = 1;
    std::uint32_t maximum_same_deployment_attempts = 1;
    rt::Instant request_deadline{};
    rt::Duration first_byte_timeout{};
    rt::Duration first_token_timeout{};
    std::optional<rt::Instant> pre_first_byte_deadline;
    std::shared_ptr<bridge::Bridge> bridge;
    std::string request_id;
    std::string raw_key;
    std::span<const wire::DeploymentWire> route;
    double first_byte_seconds_per_million_input_tokens = 0;
    double estimated_input_tokens = 0;
    const tool_search::ToolSearchAdmission* tool_search = nullptr;
    bool refusal_failover = false;

    // Read by one attempt only.
    bool accepts_empty_completion = false;
    std::optional<std::string> remember_text;  // the prepared argument of "remember"
    std::optional<output_guardrails::OutputGuardrailContext> output_guardrail;
    std::shared_ptr<const upstream::ProviderClient> upstream_client;
    std::optional<std::string> repair_scope;
    bool chat_probabilities = false;
    bool logprob_capture = false;
    bool streamed = false;  // the client reads the answer as a stream

    // The monotonic clock every deadline, sleep and "now" of the ladder and its attempts is
    // read from; tests put a clock of their own here.
    std::shared_ptr<const relay::Timekeeper> clock = relay::steady_timekeeper();

    rt::Instant now() const { return clock->now(); }
    // The earlier of the request deadline and the pre-first-byte deadline.
    rt::Instant retry_deadline() const {
        return pre_first_byte_deadline && *pre_first_byte_deadline < request_deadline ? *pre_first_byte_deadline
                                                                                      : request_deadline;
    }
};

// Waits on the context's clock until `deadline` (at once for one already passed). Dropping the
// wait stops its alarm.
boost::asio::awaitable<void> sleep_until(const relay::Timekeeper& clock, rt::Instant deadline);

}  // namespace qvn::waterfall
