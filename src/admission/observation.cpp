/*
 * Folds a stream of events into one mutex-guarded state that copies of the handle share. `record`
 * sends usage reports and terminals down one path, and hands everything else to the tool list, the
 * two bounded texts or the image count. Usage merges until a terminal is stored; from then on
 * `record` drops further usage and terminals but still takes in the other events.
 * `record_effective_terminal` goes round that latch and overwrites. `snapshot` copies the whole
 * state under the same lock, so a reader never sees a half-applied event.
 */
#include "admission/observation.hpp"

#include "base/utf8.hpp"
#include "rt/wall_clock.hpp"

#include <boost/json/value.hpp>

namespace qvn::settlement::observation {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The longest prefix of at most `room` bytes that ends on a character boundary.
std::size_t boundary_prefix(std::string_view text, std::size_t room) {
    // Past this line `cut` starts below text.size(), so the loop's first read of text[cut] stays
    // inside the view.
    if (room >= text.size()) return text.size();
    // Backs up while the first byte left out is a continuation byte. "aé" is three bytes, 61 C3
    // A9: with room 2, text[2] is A9, so the cut moves to 1, where C3 starts a character, and only
    // "a" is kept.
    std::size_t cut = room;
    while (cut > 0 && utf8::is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    return cut;
}

// Presence is what counts: a reported zero passes, while a report with neither count is ignored by
// `record`, whatever else it holds.
bool is_usage_report(const events::Usage& usage) {
    return usage.input_tokens.has_value() || usage.output_tokens.has_value();
}

void add_name(std::vector<std::string>& names, std::string_view name) {
    for (const auto& known : names)
        if (known == name) return;
    names.emplace_back(name);
}

}  // namespace

WallTime WallTime::from(std::chrono::system_clock::time_point time) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = nanos / kNanosPerSecond;
    std::int64_t rest = nanos % kNanosPerSecond;
    // Integer division truncates toward zero, so times before 1970 leave a negative remainder. One
    // nanosecond before the epoch gives seconds 0 and rest -1, which becomes seconds -1 and rest
    // 999,999,999, keeping the nanoseconds in range for the unsigned cast.
    if (rest < 0) {
        rest += kNanosPerSecond;
        --seconds;
    }
    return WallTime{seconds, static_cast<std::uint32_t>(rest)};
}

WallTime WallTime::now() {
    return from(wall_clock::now());
}

void track_event(std::vector<std::string>& tool_names, const events::Event& event) {
    if (const auto* call = event.get_if<events::Event::ToolCallCompleted>()) {
        add_name(tool_names, call->call.name);
    } else if (const auto* use = event.get_if<events::Event::ServerToolUseCompleted>()) {
        add_name(tool_names, use->call.name);
    } else if (const auto* item = event.get_if<events::Event::HostedToolItemCompleted>()) {
        if (item->item_type.ends_with("_call")) add_name(tool_names, item->item_type);
    }
}

std::uint64_t append_bounded(std::string& kept, std::string_view text) {
    // The comparison comes first because the sizes are unsigned: a caller's text already over the
    // limit would make the subtraction wrap to a huge room.
    const std::size_t room = kept.size() >= kStreamedTextLimit ? 0 : kStreamedTextLimit - kept.size();
    // With 1,048,575 bytes kept, room is 1, so a two-byte "é" is left out whole and counted as one
    // character that did not fit.
    const std::size_t taken = boundary_prefix(text, room);
    kept.append(text.substr(0, taken));
    return utf8::character_count(text.substr(taken));
}

Observation::Observation() : Observation(WallTime::now(), rt::Clock::now()) {}

Observation::Observation(WallTime started_at, rt::Instant started) : shared_(std::make_shared<Shared>()) {
    shared_->observed.started_at = started_at;
    shared_->observed.started = started;
}

// Does not lock: the caller must hold the mutex. It overwrites the event and both times together,
// so the three fields describe the same terminal; whether an earlier one should win is decided by
// the caller.
void Observation::mark_terminal(Observed& observed, const events::Event& event) {
    observed.terminal = event;
    observed.terminal_at = WallTime::now();
    const auto now = rt::Clock::now();
    // Elapsed time is taken from rt::Clock, not from the two wall times. The constructor accepts
    // any start instant, so one that lies ahead of now yields zero instead of a negative duration.
    observed.terminal_elapsed = now > observed.started ? now - observed.started : rt::Duration::zero();
}

void Observation::record(const events::Event& event) {
    std::lock_guard lock(shared_->mutex);
    auto& observed = shared_->observed;
    const bool usage = event.is<events::Event::Usage>();
    if (usage || event.is_terminal()) {
        // A terminal stored through `record_effective_terminal` closes this path as well.
        if (observed.terminal) return;
        if (usage) {
            const auto& report = event.get_if<events::Event::Usage>()->usage;
            if (!is_usage_report(report)) return;
            if (observed.usage) observed.usage->merge_observed(report);
            else observed.usage = report;
        } else {
            mark_terminal(observed, event);
        }
        return;
    }
    track_event(observed.tool_names, event);
    auto& streamed = observed.streamed;
    // Answer text, refusals and tool arguments share one buffer in arrival order, and so share one
    // byte limit; reasoning has its own buffer and its own limit.
    auto to_text = [&](std::string_view text) { streamed.text_overflow_chars += append_bounded(streamed.text, text); };
    auto to_reasoning = [&](std::string_view text) {
        streamed.reasoning_overflow_chars += append_bounded(streamed.reasoning, text);
    };
    if (const auto* e = event.get_if<events::Event::TextDelta>()) to_text(e->text);
    else if (const auto* e = event.get_if<events::Event::RefusalDelta>()) to_text(e->text);
    else if (const auto* e = event.get_if<events::Event::ProviderTextDelta>()) to_text(e->text);
    else if (const auto* e = event.get_if<events::Event::ProviderRefusalDelta>()) to_text(e->text);
    else if (const auto* e = event.get_if<events::Event::ToolArgumentsDelta>()) to_text(e->text);
    else if (const auto* e = event.get_if<events::Event::ServerToolArgumentsDelta>()) to_text(e->text);
    else if (const auto* e = event.get_if<events::Event::ReasoningSummaryDelta>()) to_reasoning(e->text);
    else if (const auto* e = event.get_if<events::Event::ThinkingDelta>()) to_reasoning(e->text);
    else if (const auto* e = event.get_if<events::Event::ReasoningTextDelta>()) to_reasoning(e->text);
    else if (const auto* e = event.get_if<events::Event::ReasoningContentDelta>()) to_reasoning(e->text);
    else if (const auto* e = event.get_if<events::Event::GeminiThoughtPart>()) {
        const auto* part = e->part ? e->part->if_object() : nullptr;
        if (!part) return;
        const auto* thought = part->if_contains("thought");
        if (thought && thought->is_bool() && thought->get_bool()) return;
        const auto* text = part->if_contains("text");
        if (text && text->is_string()) to_reasoning(text->get_string());
    } else if (event.is<events::Event::Image>()) {
        ++streamed.images;
    }
}

void Observation::record_effective_terminal(const events::Event& event) {
    // Needs only the argument, so other kinds return without taking the lock. For a terminal, the
    // recorded times also move to the moment of this call.
    if (!event.is_terminal()) return;
    std::lock_guard lock(shared_->mutex);
    mark_terminal(shared_->observed, event);
}

Observed Observation::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    // The returned copy is built before `lock` is destroyed, so it is complete before a writer can
    // get in.
    return shared_->observed;
}

void Observation::set_first_token_at(WallTime time) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->observed.first_token_at) shared_->observed.first_token_at = time;
}

void Observation::set_service_tier(const service_tier::ServiceTierObservation& tier) {
    std::lock_guard lock(shared_->mutex);
    shared_->observed.service_tier = tier;
}

}  // namespace qvn::settlement::observation
