/*
 * Reads the local capture configuration from JSON and turns its bindings into the storage policies
 * the sink works from. Reading is strict about shape only: each nested record goes through
 * `open_exact`, and a failure at any depth ends in the same refusal. Limits on the values are
 * checked later by `policies`, so a configuration that `read` accepts may still be refused there.
 * `policy_for` then searches the list that `policies` returned and answers with a pointer into it.
 */
#include "capture/sqlite/local.hpp"

#include "base/c_string.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

#include <utility>

namespace qvn::capture::local {
namespace {

// The position of a name is the index the readers pass, as in `record->text(0)` for `user_id`, and
// the place of its value in the array form. Reordering a list means changing its reader too.
constexpr std::string_view kScopeNames[] = {"user_id", "application_id"};
constexpr json::RecordShape kScopeShape{"struct Scope", kScopeNames, 2};

constexpr std::string_view kPolicyNames[] = {"scope",
                                             "enabled",
                                             "maximum_experiences",
                                             "maximum_storage_bytes",
                                             "maximum_experience_bytes",
                                             "retention_seconds"};
constexpr json::RecordShape kPolicyShape{"struct Policy", kPolicyNames, 6};

constexpr std::string_view kBindingNames[] = {"alias", "policy"};
constexpr json::RecordShape kBindingShape{"struct Binding", kBindingNames, 2};

constexpr std::string_view kNames[] = {"database_path", "bindings", "queue_capacity"};
constexpr json::RecordShape kShape{"struct CaptureConfiguration", kNames, 3};

constexpr std::uint64_t kMaximumQueueCapacity = 4'096;
constexpr std::size_t kMaximumNameBytes = 512;
constexpr std::uint64_t kMaximumExperiences = 1'000'000;
// The largest signed 64-bit value. SQLite holds integers signed, so a larger limit would be bound
// as a negative number and every row would exceed it.
constexpr std::uint64_t kMaximumStorageBytes = 9'223'372'036'854'775'807ULL;
// Leaves room for the expiry sum, capture second plus retention: it stays within signed 64 bits
// while the capture second is at most 2^62.
constexpr std::uint64_t kMaximumRetentionSeconds = (1ULL << 62) - 1;

// Every key of the shape present, no other: an object with an undeclared key, or an array of
// another length, is refused.
std::optional<json::Record> open_exact(const json::Value& value, const json::RecordShape& shape) {
    auto record = json::Record::open(value, shape);
    if (!record || !record->refuse_unknown()) return std::nullopt;
    if (record->positional() && value.get_array().size() != shape.names.size()) return std::nullopt;
    return std::move(*record);
}

std::optional<Scope> read_scope(const json::Value& value) {
    auto record = open_exact(value, kScopeShape);
    if (!record) return std::nullopt;
    Scope out;
    json::Assign assign;
    assign(out.user_id, record->text(0))(out.application_id, record->text(1));
    if (!assign.ok()) return std::nullopt;
    return out;
}

std::optional<Policy> read_policy(const json::Value& value) {
    auto record = open_exact(value, kPolicyShape);
    if (!record) return std::nullopt;
    // The outer optional says whether the member was found; the second star below follows the
    // pointer it holds to the nested value.
    auto scope_value = record->required(0);
    if (!scope_value) return std::nullopt;
    auto scope = read_scope(**scope_value);
    if (!scope) return std::nullopt;
    Policy out;
    out.scope = std::move(*scope);
    json::Assign assign;
    assign(out.enabled, record->flag(1))(out.maximum_experiences, record->u64(2))(out.maximum_storage_bytes,
                                                                                 record->u64(3))(
        out.maximum_experience_bytes, record->u64(4))(out.retention_seconds, record->u64(5));
    if (!assign.ok()) return std::nullopt;
    return out;
}

std::optional<Binding> read_binding(const json::Value& value) {
    auto record = open_exact(value, kBindingShape);
    if (!record) return std::nullopt;
    Binding out;
    json::Assign assign;
    assign(out.alias, record->text(0));
    if (!assign.ok()) return std::nullopt;
    auto policy_value = record->required(1);
    if (!policy_value) return std::nullopt;
    auto policy = read_policy(**policy_value);
    if (!policy) return std::nullopt;
    out.policy = std::move(*policy);
    return out;
}

bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

// At most 512 bytes (counted before trimming) and not blank.
bool valid_name(std::string_view name) {
    return name.size() <= kMaximumNameBytes && !utf8::trim_white_space(name).empty();
}

}  // namespace

std::expected<CaptureConfiguration, std::string_view> CaptureConfiguration::read(std::string_view text) {
    const auto refuse = [] { return std::unexpected(kInvalidLocalConfiguration); };
    auto parsed = json::parse(text);
    if (!parsed) return refuse();
    auto record = open_exact(*parsed, kShape);
    if (!record) return refuse();
    CaptureConfiguration out;
    json::Assign assign;
    assign(out.database_path, record->text(0))(out.queue_capacity, record->u64(2));
    if (!assign.ok()) return refuse();
    auto bindings = record->required(1);
    // An empty array passes: it gives no bindings, and later an empty policy list.
    if (!bindings || !(*bindings)->is_array()) return refuse();
    // One bad binding refuses the whole configuration, so the caller never gets a partial list.
    for (const auto& item : (*bindings)->get_array()) {
        auto binding = read_binding(item);
        if (!binding) return refuse();
        out.bindings.push_back(std::move(*binding));
    }
    return out;
}

// Disabled bindings are checked as strictly as enabled ones. An embedded NUL in the path has a
// message of its own; the other refusals share `kInvalidLocalBounds`.
std::expected<std::vector<Policy>, std::string_view> policies(const CaptureConfiguration& configuration) {
    const auto refuse = [] { return std::unexpected(kInvalidLocalBounds); };
    if (!configuration.database_path.starts_with('/')) return refuse();
    // Opened through a C string: a NUL would cut the path.
    if (c_string::embeds_null(configuration.database_path)) return std::unexpected(c_string::kEmbeddedNullByte);
    if (!within(configuration.queue_capacity, 1, kMaximumQueueCapacity)) return refuse();
    const auto& bindings = configuration.bindings;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const Binding& binding = bindings[i];
        const Policy& policy = binding.policy;
        // A scope may be bound more than once only with equal policies, since `policy_for` stops
        // at the first match. `enabled` is part of the comparison: the same scope with retention
        // 60 in one binding and 120 in another, or on in one and off in another, is refused.
        for (std::size_t j = 0; j < i; ++j)
            if (bindings[j].policy.scope == policy.scope && !(bindings[j].policy == policy)) return refuse();
        if (!valid_name(binding.alias) || !valid_name(policy.scope.user_id) ||
            !valid_name(policy.scope.application_id))
            return refuse();
        if (!within(policy.maximum_experiences, 1, kMaximumExperiences)) return refuse();
        // Also refuses a zero storage limit: the range 1 to 0 holds no value. One experience can
        // thus never be allowed more bytes than its whole scope.
        if (!within(policy.maximum_experience_bytes, 1, policy.maximum_storage_bytes)) return refuse();
        if (policy.maximum_storage_bytes > kMaximumStorageBytes) return refuse();
        if (!within(policy.retention_seconds, 1, kMaximumRetentionSeconds)) return refuse();
        // An alias is unique within a user, across that user's applications; two users may share
        // one. The comparison is exact, so surrounding spaces count.
        for (std::size_t j = 0; j < i; ++j)
            if (bindings[j].policy.scope.user_id == policy.scope.user_id && bindings[j].alias == binding.alias)
                return refuse();
    }
    // A scope bound under two aliases appears twice here, with equal policies.
    std::vector<Policy> out;
    for (const Binding& binding : bindings)
        if (binding.policy.enabled) out.push_back(binding.policy);
    return out;
}

// The pointer is valid only while the list lives unchanged. Null means no listed policy names the
// owner, which includes owners whose bindings are disabled.
const Policy* policy_for(const std::vector<Policy>& policies, std::string_view user_id,
                         std::string_view application_id) {
    for (const Policy& policy : policies)
        if (policy.scope.user_id == user_id && policy.scope.application_id == application_id) return &policy;
    return nullptr;
}

}  // namespace qvn::capture::local
