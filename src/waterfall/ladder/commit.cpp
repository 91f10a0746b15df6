/*
 * Classifies events that arrive before an attempt commits and stores those that are kept back.
 * sort_event only decides: it looks at the event kind, the reasoning already held and two flags,
 * and changes no state, so its caller has to carry out the result. PrivateReasoning keeps at most
 * one reasoning delta, while Withheld keeps a list with a running byte count. At the commit,
 * prefix joins both in front of the committing event.
 */
#include "waterfall/ladder/commit.hpp"

#include "base/saturating.hpp"
#include "events/logprobs.hpp"
#include "waterfall/relay/collect.hpp"

#include <algorithm>
#include <utility>

namespace qvn::waterfall::commit {

namespace {

using E = events::Event;

// A compile-time index for each event kind, so that sort_event can use kinds as case labels.
template <class Kind>
constexpr std::size_t kind = events::kind_index<Kind>;

bool non_empty(const std::optional<std::vector<logprobs::TokenLogprob>>& list) { return list && !list->empty(); }

// An empty refusal text commits even when failover is possible, since it holds nothing to keep
// back.
Sorting refusal_text(const std::string& text, bool refusal_failover_possible) {
    return refusal_failover_possible && !text.empty() ? Sorting::withhold : Sorting::commit;
}

// Content logprobs commit whatever the failover flag says. Refusal logprobs alone commit only when
// no failover is possible, because they would reveal a refusal that another attempt may replace.
Sorting choice_logprobs(const E::ChoiceLogprobsDelta& delta, bool refusal_failover_possible) {
    if (!delta.logprobs) return Sorting::withhold;
    if (non_empty(delta.logprobs->content)) return Sorting::commit;
    if (!refusal_failover_possible && non_empty(delta.logprobs->refusal)) return Sorting::commit;
    return Sorting::withhold;
}

// An empty array or a null carries no records yet and is withheld; a value that is neither array
// nor null is dropped.
Sorting responses_logprobs(const E::ProviderResponsesLogprobs& records) {
    if (const auto* list = records.records.if_array()) return list->empty() ? Sorting::withhold : Sorting::commit;
    return records.records.is_null() ? Sorting::withhold : Sorting::drop;
}

// The first non-empty delta is held and later ones are merged into it. When the held event is of
// another kind the delta is dropped, as there is only one slot.
Sorting reasoning_text(const E::ReasoningTextDelta& delta, const std::optional<E>& held) {
    if (delta.text.empty()) return Sorting::drop;
    if (!held) return Sorting::hold;
    if (held->is<E::ReasoningTextDelta>()) return Sorting::merge;
    return Sorting::drop;
}

// Unexposed reasoning merges only with held content of the same route_sha256. With "a" held, a
// delta for "a" is merged, while one for "b", or one arriving when a reasoning-text delta is held,
// commits the attempt.
Sorting reasoning_content(const E::ReasoningContentDelta& delta, const std::optional<E>& held, bool exposed) {
    if (delta.text.empty()) return Sorting::drop;
    if (exposed) return Sorting::commit;
    if (!held) return Sorting::hold;
    const auto* same = held->get_if<E::ReasoningContentDelta>();
    if (same && same->route_sha256 == delta.route_sha256) return Sorting::merge;
    return Sorting::commit;
}

}  // namespace

bool has_refusal_text(const events::Event& event) {
    if (const auto* e = event.get_if<E::RefusalDelta>()) return !e->text.empty();
    if (const auto* e = event.get_if<E::ProviderRefusalDelta>()) return !e->text.empty();
    return false;
}

// Each get_if below is dereferenced unchecked, which holds because the case label has already
// fixed the kind. A new case must keep label and type the same.
Sorting sort_event(const events::Event& event, const std::optional<events::Event>& held,
                   bool refusal_failover_possible, bool reasoning_exposed) {
    switch (event.kind()) {
        case kind<E::GeminiThoughtPart>: return Sorting::withhold;
        case kind<E::RefusalDelta>:
            return refusal_text(event.get_if<E::RefusalDelta>()->text, refusal_failover_possible);
        case kind<E::ProviderRefusalDelta>:
            return refusal_text(event.get_if<E::ProviderRefusalDelta>()->text, refusal_failover_possible);
        case kind<E::ChoiceLogprobsDelta>:
            return choice_logprobs(*event.get_if<E::ChoiceLogprobsDelta>(), refusal_failover_possible);
        case kind<E::ProviderResponsesLogprobs>:
            return responses_logprobs(*event.get_if<E::ProviderResponsesLogprobs>());
        case kind<E::ReasoningTextDelta>: return reasoning_text(*event.get_if<E::ReasoningTextDelta>(), held);
        case kind<E::ReasoningContentDelta>:
            return reasoning_content(*event.get_if<E::ReasoningContentDelta>(), held, reasoning_exposed);
        case kind<E::SafeguardResults>:
        case kind<E::Usage>: return Sorting::drop;
        case kind<E::Failed>: return Sorting::failed;
        default: break;
    }
    // Kinds without a case of their own end up here, so a newly added event kind commits unless it
    // is terminal.
    return event.is_terminal() ? Sorting::terminal : Sorting::commit;
}

void PrivateReasoning::hold(const events::Event& delta) { held = delta; }

// Appends only when both deltas are of the same kind; a mismatch leaves the held text as it was.
// The route is not compared here, so callers rely on sort_event having done that.
void PrivateReasoning::merge(const events::Event& delta) {
    if (!held) {
        held = delta;
        return;
    }
    if (auto* into = held->get_if<E::ReasoningTextDelta>()) {
        if (const auto* more = delta.get_if<E::ReasoningTextDelta>()) into->text += more->text;
    } else if (auto* into_content = held->get_if<E::ReasoningContentDelta>()) {
        if (const auto* more = delta.get_if<E::ReasoningContentDelta>()) into_content->text += more->text;
    }
}

bool PrivateReasoning::holds_reasoning_content() const noexcept {
    return held && held->is<E::ReasoningContentDelta>();
}

std::vector<events::Event> PrivateReasoning::prefix(std::optional<events::Event> held,
                                                    std::vector<events::Event>& withheld, events::Event committing,
                                                    const std::optional<events::Usage>& usage) {
    std::vector<events::Event> out;
    // Room for the held event, the usage event and the committing event besides the withheld ones.
    out.reserve(withheld.size() + 3);
    if (held) out.push_back(std::move(*held));
    for (auto& event : withheld) out.push_back(std::move(event));
    withheld.clear();
    if (usage && committing.is_terminal()) out.push_back(E::Usage{*usage});
    out.push_back(std::move(committing));
    return out;
}

// The byte bound is inclusive: with 65,000 bytes kept, an event of 536 still fits and one of 537
// does not. The saturating sum keeps a huge size from wrapping round to a small one.
bool Withheld::fits(const events::Event& event) const {
    if (events_.size() >= kWithheldEvents) return false;
    return saturating::add(bytes_, relay::event_retained_bytes(event)) <= kWithheldBytes;
}

// Checks no bound itself, so fits has to be asked first. The size is counted before the event is
// moved away.
void Withheld::push(events::Event event) {
    bytes_ = saturating::add(bytes_, relay::event_retained_bytes(event));
    events_.push_back(std::move(event));
}

bool Withheld::any_refusal() const {
    return std::any_of(events_.begin(), events_.end(), [](const E& e) { return logprobs::is_refusal(e); });
}

bool Withheld::any_refusal_text() const { return std::any_of(events_.begin(), events_.end(), has_refusal_text); }

// The exchange leaves a truly empty list, and the count goes back to zero with it so that fits
// starts afresh.
std::vector<events::Event> Withheld::take() {
    bytes_ = 0;
    return std::exchange(events_, {});
}

void Withheld::clear() {
    events_.clear();
    bytes_ = 0;
}

}  // namespace qvn::waterfall::commit
