// The failover rules of a rung: which failures may open a rung that lists `failover_only_on`.
#pragma once
#include "admission/wire.hpp"
#include "failures/errors.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::waterfall::fallback_rules {

// The rule names a `failover_only_on` list can make effective.
extern const std::array<std::string_view, 18> FAILOVER_CLASSES;

enum class Eligibility : std::uint8_t {
    unrestricted,  // the rung has no list
    admitted,
    barred,
};

// A failure's rule name: its class name, or "refusal:<reason>" ("unspecified" without a reason).
std::string rule_name(std::optional<errors::RefusalReason> refusal_reason, errors::FailureClass failure_class);

Eligibility rung_eligibility(const wire::DeploymentWire& rung, std::optional<errors::RefusalReason> refusal_reason,
                             errors::FailureClass failure_class);

}  // namespace qvn::waterfall::fallback_rules
