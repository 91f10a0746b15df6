/*
 * Reads a throttle re-dial policy from a JSON value by opening it as a record and taking its three
 * fields by index; any error comes back as text.
 */
#include "admission/throttle_backoff.hpp"

#include "json/record.hpp"

#include <array>
#include <string_view>

namespace qvn::throttle_backoff {
namespace {

// The reads below use these positions as indices, so a reordering must change both.
constexpr std::array<std::string_view, 3> kNames = {"max_attempts", "base_delay_ms", "max_delay_ms"};
constexpr json::RecordShape kShape{"a throttle re-dial policy", kNames, kNames.size()};

}  // namespace

std::expected<ThrottleRedial, std::string> read_throttle_redial(const boost::json::value& value) {
    auto record = json::Record::open(value, kShape);
    if (!record) return std::unexpected(std::move(record.error()));
    ThrottleRedial policy;
    json::Assign assign;
    assign(policy.max_attempts, record->u32(0))
        (policy.base_delay_ms, record->u64(1))
        (policy.max_delay_ms, record->u64(2));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return policy;
}

}  // namespace qvn::throttle_backoff
