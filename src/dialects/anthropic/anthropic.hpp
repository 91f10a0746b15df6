// The Anthropic Messages dialect: its step, which keeps the provider's usage counts, the stop
// reason and the stopped tool blocks on top of the frame.
#pragma once
#include "dialects/frame.hpp"
#include "failures/errors.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

namespace qvn::dialects::anthropic {

// The provider's usage counts as the stream reports them.
struct UsageCounts {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::uint64_t cache_read_tokens = 0;
    std::optional<std::uint64_t> cache_write_tokens;
    std::optional<std::uint64_t> cache_write_1h_tokens;
};

class AnthropicStep {
public:
    // A message_delta may repeat only some counts: the frame keeps the others.
    static constexpr bool kKeepsEarlierCounts = true;
    static constexpr bool kRecoversCutStream = false;

    StepResult feed(NormalizerFrame& n, const Frame& frame);
    // After output without a terminal: the frame's incomplete end; under a normally declared
    // stop, calls of stopped blocks that never got arguments still complete with "{}".
    StepResult end(NormalizerFrame& n);

    const UsageCounts& counts() const noexcept { return counts_; }
    const std::optional<std::string>& stop_reason() const noexcept { return stop_reason_; }
    bool refusal_seen() const noexcept { return refusal_seen_; }
    const std::set<std::uint32_t>& stopped_blocks() const noexcept { return stopped_blocks_; }
    // The first completion failure of a stopped tool block, reported at message_stop.
    const std::optional<errors::Failure>& deferred_failure() const noexcept { return deferred_failure_; }

    // The gateway's usage from the counts: input includes cache reads and writes.
    std::expected<events::Usage, errors::Failure> total_usage() const;

private:
    friend struct dialects::StateAccess;

    StepResult message_start(NormalizerFrame& n, const boost::json::object& frame);
    StepResult message_delta(NormalizerFrame& n, const boost::json::object& frame);
    StepResult block_start(NormalizerFrame& n, const boost::json::object& frame);
    StepResult block_delta(NormalizerFrame& n, const boost::json::object& frame);
    StepResult block_stop(NormalizerFrame& n, const boost::json::object& frame);
    StepResult message_stop(NormalizerFrame& n);

    UsageCounts counts_;
    std::optional<std::string> stop_reason_;
    std::optional<std::string> stop_sequence_;  // the sequence the provider says it stopped at
    std::set<std::uint32_t> stopped_blocks_;
    std::optional<errors::Failure> deferred_failure_;
    bool refusal_seen_ = false;
};

}  // namespace qvn::dialects::anthropic
