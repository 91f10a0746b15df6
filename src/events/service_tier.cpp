/*
 * Maps each reported tier to a static name and folds the reports into one state, keeping the first
 * usable name while later ones agree with it.
 */
#include "events/service_tier.hpp"

namespace qvn::service_tier {

std::optional<std::string_view> normalize_tier(std::string_view reported) {
    if (reported == "default" || reported == "standard") return std::string_view("default");
    if (reported == "priority" || reported == "fast") return std::string_view("priority");
    if (reported == "flex") return std::string_view("flex");
    return std::nullopt;
}

void ServiceTierObservation::observe(const boost::json::value* value) {
    if (!value || value->is_null()) return;
    std::optional<std::string_view> reported;
    if (value->is_string()) reported = normalize_tier(std::string_view(value->get_string()));
    if (state == State::unrecognized || state == State::conflicting) return;
    if (!reported) {
        tier.reset();
        state = State::unrecognized;
        return;
    }
    // The final states have returned above, so an empty tier here means no report has counted yet.
    // "standard" followed by "default" stays consistent, since both normalize to "default".
    if (!tier || *tier == *reported) {
        tier = reported;
        state = State::consistent;
    } else {
        tier.reset();
        state = State::conflicting;
    }
}

}  // namespace qvn::service_tier
