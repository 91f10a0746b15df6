// What one attempt does with each event before its first client-visible output: commit at once,
// withhold for release at the commit, hold private reasoning (merging later deltas into it),
// drop, or end the turn; and the events the commit releases, in order.
#pragma once
#include "events/events.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvn::waterfall::commit {

// Withholding ends at this many events or once the retained bytes would pass the byte bound.
inline constexpr std::size_t kWithheldEvents = 256;
inline constexpr std::uint64_t kWithheldBytes = 65'536;

enum class Sorting : std::uint8_t { commit, withhold, hold, merge, drop, terminal, failed };

// A refusal delta of either kind whose text is not empty.
bool has_refusal_text(const events::Event& event);

// One event read before the commit. `held`: the held private reasoning; `refusal_failover_possible`:
// refusal text is kept back, since another attempt may answer instead; `reasoning_exposed`: the
// rung shows its reasoning-content deltas as they come.
Sorting sort_event(const events::Event& event, const std::optional<events::Event>& held,
                   bool refusal_failover_possible, bool reasoning_exposed);

// The held private reasoning: one reasoning-text or reasoning-content delta into which later
// deltas of the same kind are merged.
struct PrivateReasoning {
    std::optional<events::Event> held;

    // Holds a copy of the delta, or appends its text to the held one.
    void hold(const events::Event& delta);
    void merge(const events::Event& delta);
    bool holds_reasoning_content() const noexcept;

    // The held event when present, every withheld event in order (the list is emptied), a usage
    // event with a copy of the usage when one is given and the committing event is a terminal,
    // then the committing event.
    static std::vector<events::Event> prefix(std::optional<events::Event> held, std::vector<events::Event>& withheld,
                                             events::Event committing, const std::optional<events::Usage>& usage);
};

// The events kept back for the commit, in arrival order, within both bounds.
class Withheld {
public:
    // Appending the event stays within kWithheldEvents and kWithheldBytes.
    bool fits(const events::Event& event) const;
    void push(events::Event event);
    // Some withheld event is refusal evidence (`logprobs::is_refusal`), or holds refusal text.
    bool any_refusal() const;
    bool any_refusal_text() const;

    bool empty() const noexcept { return events_.empty(); }
    std::size_t size() const noexcept { return events_.size(); }
    std::uint64_t bytes() const noexcept { return bytes_; }
    std::vector<events::Event>& events() noexcept { return events_; }
    // The events, leaving none.
    std::vector<events::Event> take();
    void clear();

private:
    std::vector<events::Event> events_;
    std::uint64_t bytes_ = 0;
};

}  // namespace qvn::waterfall::commit
