// Hosted tool search: the admission's block, the completed rounds and the control plane's round
// reply, the per-dial withholder of the provider's search calls, and the round budget.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "json/reader.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::tool_search {

// The disclosure a route adds when withheld calls can no longer be answered.
inline constexpr std::string_view kDroppedAfterOutput = "tool_search->dropped(after_output)";

// Per-dial bound of the withheld calls: their number and the total bytes of their arguments
// (a total of exactly kMaxWithheldBytes is kept).
inline constexpr std::size_t kMaxWithheldCalls = 8;
inline constexpr std::size_t kMaxWithheldBytes = 65'536;

inline constexpr std::uint32_t kDefaultMaxRounds = 3;

// Members in declaration order (the order of the array form).
struct ToolSearchAdmission {
    std::string tool_name;  // empty: nothing is withheld
    std::uint32_t max_rounds = kDefaultMaxRounds;
    std::uint32_t deferred = 0;  // kept, never acted on
    std::string surface_shape;   // kept, never acted on
    friend bool operator==(const ToolSearchAdmission&, const ToolSearchAdmission&) = default;
};

// One completed round as the control plane reports it.
struct ToolSearchRound {
    std::string call_id;
    std::optional<std::string> query;
    std::optional<std::string> pattern;
    std::vector<std::string> matched;
    std::vector<boost::json::value> matched_tools;  // replayed as given by Responses
    std::optional<std::string> declared_name;

    // A pattern without a query; every other round is a query search.
    bool is_regex() const noexcept { return pattern.has_value() && !query.has_value(); }
    friend bool operator==(const ToolSearchRound&, const ToolSearchRound&) = default;
};

// The control plane's answer to a negotiated round. The rung description stays JSON here: its
// record belongs to the layer above, whose ladder reads it (`waterfall::wire::read_wire`).
struct ToolSearchRoundReply {
    boost::json::value wire;  // an object or an array: a rung record, not yet read
    std::vector<ToolSearchRound> rounds;
    bool exhausted = false;
};

// Readers of control-plane values: an object (unknown keys ignored) or an array of the values
// in declaration order. Any error makes the whole record unreadable; texts are for tests.
std::expected<ToolSearchAdmission, std::string> read_admission_block(const boost::json::value& value);
std::expected<ToolSearchRound, std::string> read_round(const boost::json::value& value);
// A JSON array of rounds, read in order; `key` names the list in errors.
std::expected<std::vector<ToolSearchRound>, std::string> read_rounds(const boost::json::value& value,
                                                                      std::string_view key = "rounds");
std::expected<ToolSearchRoundReply, std::string> read_round_reply(const boost::json::value& value);

// Repeated keys, for json::Duplicates::decide. `path` leads from the record's own root; a key
// the record (or a round inside it) names, given twice in that object, is refused. For the
// reply, `wire_key` tells the rung's own keys, refused when repeated in the rung object;
// everything deeper (payloads, tool definitions) keeps its last value.
bool refuses_repeated_admission_key(std::span<const json::PathStep> path, std::string_view key);
bool refuses_repeated_round_key(std::span<const json::PathStep> path, std::string_view key);
bool refuses_repeated_reply_key(std::span<const json::PathStep> path, std::string_view key,
                                const std::function<bool(std::string_view)>& wire_key);

// The reply from its own text, white space around it allowed, under the rule above.
std::expected<ToolSearchRoundReply, std::string> read_round_reply_text(
    std::string_view text, const std::function<bool(std::string_view)>& wire_key);

// One provider call held back from the client.
struct WithheldSearchCall {
    std::string call_id;
    std::string name;
    std::string arguments;  // complete, as the normalizer completed it
    std::uint32_t index = 0;
    friend bool operator==(const WithheldSearchCall&, const WithheldSearchCall&) = default;
};

// {"call_id","name","arguments"}: the form the round negotiation sends.
boost::json::value withheld_call_json(const WithheldSearchCall& call);

// Class `internal`, "gateway tool search calls exceeded the per-dial bound", nothing else set.
errors::Failure withheld_overflow_failure();

// Appends kDroppedAfterOutput unless an equal entry is present.
void disclose_dropped(std::vector<std::string>& ignored_parameters);

// The withholding state of one provider dial; names are compared byte for byte.
class ToolSearchWithholder {
public:
    // The admission's tool name when the dial starts; empty or none turns withholding off.
    void set_tool_name(std::optional<std::string_view> name);
    const std::optional<std::string>& tool_name() const noexcept { return tool_name_; }

    // Passes one normalized event: false hands it on unchanged, true consumes it. A withheld
    // completion's call is moved out of the event.
    bool pass(events::Event& event);

    bool overflowed() const noexcept { return overflowed_; }
    // Any call withheld or still in flight.
    bool holds_calls() const noexcept { return !withheld_.empty() || !in_flight_.empty(); }
    bool has_withheld() const noexcept { return !withheld_.empty(); }
    const std::set<std::uint32_t>& in_flight() const noexcept { return in_flight_; }
    const std::vector<WithheldSearchCall>& withheld() const noexcept { return withheld_; }
    std::size_t withheld_bytes() const noexcept { return withheld_bytes_; }
    // The withheld calls in completion order; the withholder keeps none afterwards.
    std::vector<WithheldSearchCall> take_withheld();

private:
    void withhold(std::uint32_t index, events::CompletedToolCall& call);

    std::optional<std::string> tool_name_;
    std::set<std::uint32_t> in_flight_;
    std::vector<WithheldSearchCall> withheld_;
    std::size_t withheld_bytes_ = 0;  // saturating
    bool overflowed_ = false;
};

// What a provider turn that completed before commit becomes.
enum class TurnEnd : std::uint8_t {
    usual,       // no withheld calls: handled as any completed turn
    search,      // withheld calls: the ladder negotiates a round with them
    overflowed,  // the attempt fails with withheld_overflow_failure()
};
TurnEnd completed_turn(const ToolSearchWithholder& withholder);

// The rounds of one request across its dials and rungs: the budget of negotiations and the
// completed rounds, in completion order.
class RoundLedger {
public:
    explicit RoundLedger(std::uint32_t max_rounds = kDefaultMaxRounds) : max_rounds_(max_rounds) {}

    // Whether one more round may be negotiated (fewer than max_rounds so far).
    bool may_negotiate() const noexcept { return negotiated_ < max_rounds_; }
    // Counts the round about to be negotiated and returns its number, from 1.
    std::uint32_t begin_round() noexcept;
    // Appends the reply's rounds; an exhausted reply spends the rest of the budget.
    void record(std::vector<ToolSearchRound> rounds, bool exhausted);
    void record(ToolSearchRoundReply& reply) { record(std::move(reply.rounds), reply.exhausted); }

    std::uint32_t negotiated() const noexcept { return negotiated_; }
    std::uint32_t max_rounds() const noexcept { return max_rounds_; }
    const std::vector<ToolSearchRound>& rounds() const noexcept { return rounds_; }
    std::vector<ToolSearchRound> take_rounds() { return std::move(rounds_); }

private:
    std::uint32_t max_rounds_;
    std::uint32_t negotiated_ = 0;
    std::vector<ToolSearchRound> rounds_;
};

}  // namespace qvn::tool_search
