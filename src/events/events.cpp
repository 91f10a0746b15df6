/*
 * Converts event enums to and from their JSON names, merges and renders usage counts, and pins the
 * event kind numbers at compile time. Throughout the usage code an absent count means "not
 * reported" and is kept apart from a reported 0. Usage::merge_observed folds successive
 * observations into one pending value, which usage_json can then render.
 */
#include "events/events.hpp"

#include <array>

namespace qvn::events {
namespace {

namespace bj = boost::json;

// In these three tables the position is the enumerator's value, so an entry must be added or moved
// together with its enum.
constexpr std::array<std::string_view, 4> kItemKindNames = {"reasoning", "function_call", "custom_tool_call",
                                                            "message"};
constexpr std::array<std::string_view, 3> kItemStatusNames = {"in_progress", "completed", "incomplete"};
constexpr std::array<std::string_view, 2> kPhaseNames = {"commentary", "final_answer"};

// Matches exactly, including case, and casts the position found: "completed" is at 1 in the status
// table and gives ProviderOutputItemStatus::completed.
template <class Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

using Count = std::optional<std::uint64_t>;

// An absent observation changes nothing, while an absent pending count accepts any observed value,
// even 0.
void merge_max(Count& pending, const Count& observed) {
    if (observed && (!pending || *observed > *pending)) pending = observed;
}

Count larger(const Count& a, const Count& b) {
    if (!a) return b;
    if (!b) return a;
    return *a >= *b ? a : b;
}

// Unreported becomes null, a reported zero becomes 0.
bj::value count_json(const Count& count) {
    if (!count) return nullptr;
    return bj::value(*count);
}

}  // namespace

// The value indexes the table directly, so it must be a declared enumerator; the two functions
// below need the same.
std::string_view item_kind_name(ProviderOutputItemKind kind) { return kItemKindNames[static_cast<std::size_t>(kind)]; }
std::string_view item_status_name(ProviderOutputItemStatus status) {
    return kItemStatusNames[static_cast<std::size_t>(status)];
}
std::string_view message_phase_name(MessagePhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

std::optional<ProviderOutputItemKind> item_kind_from_name(std::string_view name) {
    return from_name<ProviderOutputItemKind>(kItemKindNames, name);
}
std::optional<ProviderOutputItemStatus> item_status_from_name(std::string_view name) {
    return from_name<ProviderOutputItemStatus>(kItemStatusNames, name);
}
std::optional<MessagePhase> message_phase_from_name(std::string_view name) {
    return from_name<MessagePhase>(kPhaseNames, name);
}

bj::object BilledUnits::to_json() const {
    bj::object out;
    out.reserve(3);
    out.emplace("kind", kind);
    out.emplace("variant", variant);
    out.emplace("quantity_milli", quantity_milli);
    return out;
}

// The five plain counts only ever grow. The one-hour count is a share of the cache creation total,
// so it may drop or vanish when a larger total arrives.
void Usage::merge_observed(Usage& pending, const Usage& observed) {
    // The one-hour share is judged against the totals as they stood before this merge.
    const Count pending_total = pending.cache_creation_input_tokens;
    const Count observed_total = observed.cache_creation_input_tokens;
    const Count pending_hour = pending.cache_creation_1h_input_tokens;
    const Count observed_hour = observed.cache_creation_1h_input_tokens;

    merge_max(pending.input_tokens, observed.input_tokens);
    merge_max(pending.output_tokens, observed.output_tokens);
    merge_max(pending.cached_input_tokens, observed.cached_input_tokens);
    merge_max(pending.reasoning_tokens, observed.reasoning_tokens);
    merge_max(pending.cache_creation_input_tokens, observed.cache_creation_input_tokens);

    // The observed share is checked against the total reported with it, or the pending one if none
    // was. A share above its total is dropped: 120 of 100 leaves no candidate.
    const Count reference = observed_total ? observed_total : pending_total;
    Count candidate;
    if (observed_hour && reference && *observed_hour <= *reference) candidate = observed_hour;

    // Without a new total the pending one still stands, so the share can only rise.
    if (!observed_total) {
        pending.cache_creation_1h_input_tokens = larger(pending_hour, candidate);
    } else if (!pending_total || *observed_total > *pending_total) {
        // The old share belonged to a smaller total and is replaced even by nothing: pending 100
        // with share 40, then 150 without a share, gives 150 and no share.
        pending.cache_creation_1h_input_tokens = candidate;
    } else if (*observed_total == *pending_total) {
        // Same total seen again: shares 40 and 60 of 100 give 60.
        pending.cache_creation_1h_input_tokens = larger(pending_hour, candidate);
    }
    // A smaller observed total leaves the pending one-hour count as it was.

    pending.fold_cache_writes = pending.fold_cache_writes || observed.fold_cache_writes;
}

// The views refer to string literals, so they outlive the usage. A count reported as 0 is not
// listed.
std::vector<std::string_view> Usage::unreported_token_details(const Usage& usage) {
    std::vector<std::string_view> out;
    if (!usage.cached_input_tokens) out.emplace_back("cached_tokens");
    if (!usage.cache_creation_input_tokens) out.emplace_back("cache_write_tokens");
    if (!usage.reasoning_tokens) out.emplace_back("reasoning_tokens");
    return out;
}

// Tests for absence, not for value: a reported count of 0 makes this false. fold_cache_writes is
// not considered.
bool Usage::is_zero() const {
    return !input_tokens && !output_tokens && !cached_input_tokens && !cache_creation_input_tokens &&
           !cache_creation_1h_input_tokens && !reasoning_tokens && !billed_units;
}

bj::value usage_json(const Usage* usage) {
    if (!usage) return nullptr;
    bj::object out;
    out.reserve(7);
    out.emplace("input_tokens", count_json(usage->input_tokens));
    out.emplace("output_tokens", count_json(usage->output_tokens));
    out.emplace("cached_input_tokens", count_json(usage->cached_input_tokens));
    if (usage->cache_creation_input_tokens) out.emplace("cache_creation_input_tokens", *usage->cache_creation_input_tokens);
    if (usage->cache_creation_1h_input_tokens) {
        out.emplace("cache_creation_1h_input_tokens", *usage->cache_creation_1h_input_tokens);
    }
    out.emplace("reasoning_tokens", count_json(usage->reasoning_tokens));
    if (usage->billed_units) out.emplace("billed_units", usage->billed_units->to_json());
    return out;
}

// Copies of the event share this one allocation, which is why the value is const.
Event gemini_thought_part(bj::value part) {
    return Event::GeminiThoughtPart{std::make_shared<const bj::value>(std::move(part))};
}

// The kind numbers are part of the contract: encoders and settlement refer to them.
static_assert(std::variant_size_v<EventVariant> == Event::kKindCount);
// Inserting a kind in the middle of the variant shifts every later number; these checks then stop
// the build.
static_assert(kind_index<kinds::GeminiThoughtPart> == 0);
static_assert(kind_index<kinds::ChoiceLogprobsDelta> == 4);
static_assert(kind_index<kinds::ProviderOutputItemStarted> == 8);
static_assert(kind_index<kinds::ThinkingDelta> == 11);
static_assert(kind_index<kinds::ToolCallStarted> == 17);
static_assert(kind_index<kinds::ServerToolUseCompleted> == 22);
static_assert(kind_index<kinds::HostedToolItemStarted> == 24);
static_assert(kind_index<kinds::SafeguardResults> == 30);
static_assert(kind_index<kinds::Usage> == 31);
// Event::is_terminal compares the index with this constant, so kinds from Completed on, 32 to 36,
// count as terminal. A non-terminal kind has to go before Completed.
static_assert(kind_index<kinds::Completed> == Event::kFirstTerminalKind);
static_assert(kind_index<kinds::CompletedAtStopSequence> == 34);
static_assert(kind_index<kinds::Failed> == 36);

}  // namespace qvn::events
