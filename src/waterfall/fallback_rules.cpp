/*
 * Maps a failure to a rule name and checks that name against the failover list of a rung, to tell
 * whether the rung may take over the request. A rung without a list is unrestricted; with a list,
 * the name must be in the table of known classes and also be listed.
 */
#include "waterfall/fallback_rules.hpp"

#include <algorithm>

namespace qvn::waterfall::fallback_rules {

const std::array<std::string_view, 18> FAILOVER_CLASSES = {
    "timeout",
    "refusal",
    "throttled",
    "transport",
    "guardrail",
    "unavailable",
    "provider_quota",
    "empty_completion",
    "provider_internal",
    "provider_not_found",
    "malformed_response",
    "provider_authentication",
    "refusal:cyber_policy",
    "refusal:cbrn",
    "refusal:content_policy",
    "refusal:recitation",
    "refusal:data_inspection",
    "refusal:unspecified",
};

std::string rule_name(std::optional<errors::RefusalReason> refusal_reason, errors::FailureClass failure_class) {
    if (failure_class != errors::FailureClass::refusal) return std::string(errors::failure_class_name(failure_class));
    std::string name = "refusal:";
    // A refusal that carries no reason is looked up as "refusal:unspecified".
    name += refusal_reason ? errors::refusal_reason_name(*refusal_reason) : std::string_view("unspecified");
    return name;
}

Eligibility rung_eligibility(const wire::DeploymentWire& rung, std::optional<errors::RefusalReason> refusal_reason,
                             errors::FailureClass failure_class) {
    if (!rung.failover_only_on) return Eligibility::unrestricted;
    const std::string name = rule_name(refusal_reason, failure_class);
    const bool known = std::ranges::find(FAILOVER_CLASSES, std::string_view(name)) != FAILOVER_CLASSES.end();
    const auto& list = *rung.failover_only_on;
    // An empty list is not the same as an absent one: absent lets the rung take any failure, empty
    // bars it from all.
    if (list.empty()) return Eligibility::barred;
    bool listed = std::ranges::find(list, name) != list.end();
    // The bare "refusal" stands for every refusal reason.
    if (!listed && failure_class == errors::FailureClass::refusal)
        listed = std::ranges::find(list, std::string_view("refusal")) != list.end();
    // A name outside FAILOVER_CLASSES stays barred even when the rung lists it.
    return known && listed ? Eligibility::admitted : Eligibility::barred;
}

}  // namespace qvn::waterfall::fallback_rules
