// The capture collector's configuration: the strict reader of `config_json`, the bound checks of
// its three records and the record budget each destination leaves to delivery.
#pragma once
#include "capture/delivery.hpp"
#include "capture/spill.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::capture::collector {

inline constexpr std::string_view kInvalidConfiguration = "invalid capture configuration";
inline constexpr std::string_view kInvalidDeliveryBounds = "invalid capture delivery bounds";
inline constexpr std::string_view kInvalidSpillBounds = "invalid capture spill bounds";
inline constexpr std::string_view kInvalidCollectorBounds = "invalid capture collector bounds";
inline constexpr std::string_view kBudgetTooSmall = "capture byte budget must fit destination preparation and one record";
inline constexpr std::string_view kSpillNeedsSplitRecords =
    "capture spill requires a destination that accepts split records";
inline constexpr std::string_view kLocalSettlement = "local capture cannot require hosted settlement";
inline constexpr std::string_view kLocalBoundsMismatch = "local delivery bounds must match";

struct Configuration {
    delivery::Limits delivery;
    std::uint64_t maximum_pending_records = 0;
    std::uint64_t maximum_pending_bytes = 0;
    std::uint64_t maximum_request_bytes = 0;
    std::uint64_t maximum_response_bytes = 0;
    std::uint64_t ttl_seconds = 0;
    bool settlement_required = false;
    bool relay_metadata = false;
    bool truncate_request = false;
    bool asynchronous_delivery = false;
    bool capture_hidden_reasoning = false;
    bool capture_logprobs = false;
    std::optional<spill::Configuration> spill;  // null and absent alike

    // The text as one object (or array of values in declaration order); every refusal is
    // "invalid capture configuration".
    static std::expected<Configuration, std::string> read(std::string_view text);
};

// The bound groups; each answers its message when any of its bounds fails.
std::optional<std::string_view> check_delivery(const delivery::Limits& limits);
std::optional<std::string_view> check_spill(const spill::Configuration& spill);
std::optional<std::string_view> check_collector(const Configuration& configuration);

// Where records go; each destination keeps a reserve of the delivery budget for preparing one.
enum class Destination { python_sink, python_batch_sink, sqlite_sink };
std::uint64_t preparation_reserve(Destination destination, std::uint64_t maximum_record_bytes);
// The record budget handed to delivery: delivery's `maximum_bytes` less the reserve, or the
// preparation-reserve message when that leaves less than one record.
std::expected<std::uint64_t, std::string_view> record_budget(const delivery::Limits& limits, Destination destination);

}  // namespace qvn::capture::collector
