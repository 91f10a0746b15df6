// The Bedrock ConverseStream dialect: its step, which keeps the stop reason and the stopped tool
// blocks until the metadata event ends the stream, and the exception detail reader.
#pragma once
#include "dialects/frame.hpp"
#include "failures/errors.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qvn::dialects::bedrock {

class BedrockStep {
public:
    static constexpr bool kKeepsEarlierCounts = true;
    static constexpr bool kRecoversCutStream = false;

    StepResult feed(NormalizerFrame& n, const Frame& frame);
    // After output without a terminal: the frame's incomplete end; under a normally declared
    // stop, calls of stopped blocks that never got arguments still complete with "{}".
    StepResult end(NormalizerFrame& n);

    // Declared by messageStop, taken by the metadata event that follows.
    const std::optional<std::string>& stop_reason() const noexcept { return stop_reason_; }
    // Blocks stopped before their call had arguments; completed or dropped at the stop reason.
    const std::set<std::uint32_t>& stopped_blocks() const noexcept { return stopped_blocks_; }
    const std::optional<errors::Failure>& deferred_failure() const noexcept { return deferred_failure_; }

private:
    friend struct dialects::StateAccess;

    StepResult block_stop(NormalizerFrame& n, const boost::json::object& payload);
    StepResult message_stop(const boost::json::object& payload);
    StepResult metadata(NormalizerFrame& n, const boost::json::object& payload);

    std::optional<std::string> stop_reason_;
    std::optional<std::string> stop_sequence_;  // named by the model's own fields at the message stop
    std::set<std::uint32_t> stopped_blocks_;
    std::optional<errors::Failure> deferred_failure_;
};

// The masked detail of an exception payload's "message" (no word exempt from masking),
// logged as "provider_declared_failure"; nothing for a payload without a text message.
std::optional<std::string> bedrock_exception_detail(std::string_view payload);

}  // namespace qvn::dialects::bedrock
