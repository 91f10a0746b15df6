// The explicit cache's exchange with the control plane: the argument texts of
// "prepare_explicit_cache", "renew_explicit_cache" and "finish_explicit_cache", and the strict
// readers of the preparation and the completion they answer with.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qvn::waterfall::attempt::google_cache {

inline constexpr std::string_view kPrepareMethod = "prepare_explicit_cache";
inline constexpr std::string_view kRenewMethod = "renew_explicit_cache";
inline constexpr std::string_view kFinishMethod = "finish_explicit_cache";

// What became of a renewal: accepted and confirmed, certainly not made, or unknown.
enum class RenewOutcome : std::uint8_t { renewed, failed, unknown };
// What became of a creation: ruled out by measurement, not known to exist, or created.
enum class FinishOutcome : std::uint8_t { not_created, unknown, ready };

std::string_view renew_outcome_name(RenewOutcome outcome);
std::string_view finish_outcome_name(FinishOutcome outcome);

// A cache the provider created, as its reply described it.
struct Created {
    std::string name;
    std::string expire_time;  // "expireTime" as received
    std::optional<std::string> create_time;
    std::uint64_t total_tokens = 0;
};

// Permission to extend a ready cache's expiry.
struct RenewGrant {
    std::string operation_id;
    double expires_at = 0;
    std::string expire_time;  // the same instant as an RFC 3339 text
};

struct Preparation {
    struct Disabled {};
    struct Unavailable {};
    // A cache exists.
    struct Ready {
        std::string resource_name;
        std::string resource_prefix;
        boost::json::value payload;
        double expires_at = 0;
        std::optional<RenewGrant> renew;
    };
    // The data plane is asked to create one.
    struct Create {
        std::string operation_id;
        std::string resource_prefix;
        std::string url;
        boost::json::value payload;
        double expires_at = 0;
        bool measure_tokens = false;
        std::uint64_t minimum_tokens = 0;
    };
    std::variant<Disabled, Unavailable, Ready, Create> state;
};

struct Completion {
    struct Ready {
        boost::json::value payload;
        double expires_at = 0;
    };
    struct Unavailable {};
    std::variant<Ready, Unavailable> state;
};

// {"request_id","deployment_id"}
std::string prepare_argument(std::string_view request_id, std::string_view deployment_id);
// {"request_id","deployment_id","operation_id","outcome"[,"expire_time" for "renewed"]}
std::string renew_argument(std::string_view request_id, std::string_view deployment_id, std::string_view operation_id,
                           RenewOutcome outcome, const std::optional<std::string>& expire_time);
// {"request_id","deployment_id","operation_id","outcome"[,"http_status"][,"name","expire_time"
// [,"create_time"],"total_tokens" when created]}
std::string finish_argument(std::string_view request_id, std::string_view deployment_id, std::string_view operation_id,
                            FinishOutcome outcome, std::optional<std::uint16_t> http_status, const Created* created);

// One JSON object and only white space after it; no key twice anywhere; "state" one of the
// states, each with its own keys (others are ignored). The error text is never shown.
std::expected<Preparation, std::string> read_preparation(std::string_view text);
std::expected<Completion, std::string> read_completion(std::string_view text);

}  // namespace qvn::waterfall::attempt::google_cache
