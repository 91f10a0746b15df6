/*
 * Decides whether a failure may open a given rung. The failure is turned into a rule name, which
 * is looked up both in the table of known names and in the rung's own list. Refusals carry their
 * reason in the name, so a rung can admit a single reason or, by the bare "refusal", all of them.
 */
#include "waterfall/ladder/fallback_rules.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qvn::waterfall::fallback_rules {

// The order has no effect, as lookups scan the whole table. The size is also fixed in the header's
// declaration, so adding a name means changing both.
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

namespace {

// The longest rule name is 23 bytes; the buffer keeps the eligibility test off the heap.
class RuleName {
public:
    // The reason counts only for refusals; for any other class it is ignored, even when given.
    RuleName(std::optional<errors::RefusalReason> refusal_reason, errors::FailureClass failure_class) {
        if (failure_class != errors::FailureClass::refusal) {
            append(errors::failure_class_name(failure_class));
            return;
        }
        append(errors::failure_class_name(errors::FailureClass::refusal));
        append(":");
        append(errors::refusal_reason_name(refusal_reason.value_or(errors::RefusalReason::unspecified)));
    }

    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    // A part that does not fit is cut at 32 bytes instead of overflowing. A cut name would match
    // no table entry, so a longer rule name needs a larger buffer.
    void append(std::string_view part) {
        const std::size_t take = std::min(part.size(), bytes_.size() - size_);
        std::copy_n(part.data(), take, bytes_.data() + size_);
        size_ += take;
    }

    std::array<char, 32> bytes_{};
    std::size_t size_ = 0;
};

bool lists(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::any_of(list, [name](const std::string& entry) { return std::string_view(entry) == name; });
}

}  // namespace

std::string rule_name(std::optional<errors::RefusalReason> refusal_reason, errors::FailureClass failure_class) {
    return std::string(RuleName(refusal_reason, failure_class).view());
}

// With the list {"refusal"}, a cbrn refusal becomes "refusal:cbrn", misses the exact lookup,
// matches the bare name and is admitted. With {"refusal:cbrn"}, a recitation refusal is barred.
Eligibility rung_eligibility(const wire::DeploymentWire& rung, std::optional<errors::RefusalReason> refusal_reason,
                             errors::FailureClass failure_class) {
    if (!rung.failover_only_on) return Eligibility::unrestricted;
    const RuleName rule(refusal_reason, failure_class);
    const std::string_view name = rule.view();
    const bool known = std::ranges::find(FAILOVER_CLASSES, name) != FAILOVER_CLASSES.end();
    const auto& list = *rung.failover_only_on;
    // An empty list bars every failure, unlike an absent list, which restricts nothing.
    if (list.empty()) return Eligibility::barred;
    bool listed = lists(list, name);
    // The bare "refusal" stands for every refusal reason.
    if (!listed && failure_class == errors::FailureClass::refusal)
        listed = lists(list, errors::failure_class_name(errors::FailureClass::refusal));
    // Being listed is not enough: a name outside FAILOVER_CLASSES stays barred even if the rung
    // lists it.
    return known && listed ? Eligibility::admitted : Eligibility::barred;
}

}  // namespace qvn::waterfall::fallback_rules
