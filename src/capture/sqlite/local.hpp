// The local capture store's configuration: the strict reader of `local_json` and the checks that
// turn its bindings into the ordered list of storage policies the SQLite store works from.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::capture::local {

inline constexpr std::string_view kInvalidLocalConfiguration = "invalid local capture configuration";
inline constexpr std::string_view kInvalidLocalBounds = "invalid bounded local gateway capture configuration";

// The owner whose captures a policy stores: matched against a record's `identity_id` and
// `application_id`.
struct Scope {
    std::string user_id;
    std::string application_id;

    bool operator==(const Scope&) const = default;
};

struct Policy {
    Scope scope;
    bool enabled = false;
    std::uint64_t maximum_experiences = 0;
    std::uint64_t maximum_storage_bytes = 0;
    std::uint64_t maximum_experience_bytes = 0;
    std::uint64_t retention_seconds = 0;

    bool operator==(const Policy&) const = default;
};

struct Binding {
    std::string alias;
    Policy policy;
};

struct CaptureConfiguration {
    std::string database_path;
    std::vector<Binding> bindings;
    std::uint64_t queue_capacity = 0;

    // One object of exactly these keys (or an array of the values in declaration order), the
    // nested records alike; every refusal is "invalid local capture configuration".
    static std::expected<CaptureConfiguration, std::string_view> read(std::string_view text);
};

// The bounds of the configuration and its bindings, and the policies of the enabled bindings in
// binding order (empty: nothing to store). Touches no file.
std::expected<std::vector<Policy>, std::string_view> policies(const CaptureConfiguration& configuration);

// The first policy whose scope is exactly this owner's.
const Policy* policy_for(const std::vector<Policy>& policies, std::string_view user_id,
                         std::string_view application_id);

}  // namespace qvn::capture::local
