/*
 * Passes answer text through a small buffer so that a stop sequence split over several deltas is
 * still found. Each piece is added to the held text, which is then searched; without a match,
 * everything is released except an ending that could begin a sequence. apply is the entry for
 * whole events and routes text to push, while events that end or interrupt the text settle what is
 * held before they are passed on. Once matched_ is set, apply drops text and rewrites the ending.
 */
#include "events/stop_sequences.hpp"

#include "base/utf8.hpp"

#include <algorithm>

namespace qvn::stop_sequences {
namespace {

// A provider's own stop-sequence ending gives way to the gateway's match, which cut the text first.
bool replaced_at_match(const events::Event& event) {
    return event.is<events::Event::Completed>() || event.is<events::Event::Incomplete>() ||
           event.is<events::Event::CompletedAtStopSequence>() || event.is<events::Event::PausedTurn>();
}

}  // namespace

StopSequenceGuard::StopSequenceGuard(std::vector<std::string> sequences) {
    sequences_.reserve(sequences.size());
    for (auto& sequence : sequences) {
        if (!sequence.empty()) sequences_.push_back(std::move(sequence));
    }
}

bool StopSequenceGuard::is_boundary(const events::Event& event) noexcept {
    using E = events::Event;
    return event.is<E::ProviderOutputItemStarted>() || event.is<E::ProviderOutputItemCompleted>() ||
           event.is<E::ToolCallStarted>() || event.is<E::ServerToolUseStarted>() ||
           event.is<E::HostedToolItemStarted>() || event.is<E::Completed>() || event.is<E::Incomplete>() ||
           event.is<E::CompletedAtStopSequence>() || event.is<E::PausedTurn>() || event.is<E::Failed>();
}

// Labels the text from stream_, so held text must be released before stream_ is changed to another
// stream.
void StopSequenceGuard::release(std::string_view text, std::vector<events::Event>& out) const {
    if (stream_ && stream_->item) {
        out.emplace_back(events::Event::ProviderTextDelta{stream_->output_index, stream_->item_id, std::string(text)});
    } else {
        out.emplace_back(events::Event::TextDelta{std::string(text)});
    }
}

std::optional<Match> StopSequenceGuard::earliest_match() const {
    std::optional<Match> best;
    const std::string* best_sequence = nullptr;
    for (const auto& sequence : sequences_) {
        std::size_t at = held_.find(sequence);
        if (at == std::string::npos) continue;
        // The strict comparisons keep the first listed sequence on a full tie. The text is copied
        // into the match only after the loop, so lengths are compared through best_sequence.
        if (!best || at < best->start || (at == best->start && sequence.size() > best_sequence->size())) {
            best = Match{at, {}};
            best_sequence = &sequence;
        }
    }
    if (best) best->sequence = *best_sequence;
    return best;
}

// The longest end of the held text that some sequence could still continue.
std::size_t StopSequenceGuard::partial_suffix() const {
    std::size_t longest = 0;
    for (const auto& sequence : sequences_) {
        // At most size - 1 bytes are tried, since a whole sequence would be a match; the
        // subtraction relies on the constructor dropping empty sequences. With "abEN" held and the
        // sequence "END", n starts at 2, "EN" equals "EN", and two bytes are kept while "ab" can
        // go out. Lengths no greater than the longest found so far are not tried.
        std::size_t n = std::min(held_.size(), sequence.size() - 1);
        for (; n > longest; --n) {
            if (utf8::is_continuation(sequence[n])) continue;  // the prefix would end inside a character
            if (std::string_view(held_).substr(held_.size() - n) == std::string_view(sequence).substr(0, n)) break;
        }
        longest = std::max(longest, n);
    }
    return longest;
}

void StopSequenceGuard::push_text(const TextStream& stream, std::string_view text, std::vector<events::Event>& out) {
    push(stream.item, stream.output_index, stream.item_id, text, out);
}

void StopSequenceGuard::push(bool item, std::uint32_t output_index, std::string_view item_id, std::string_view text,
                             std::vector<events::Event>& out) {
    // Plain text has no index or id to compare, so all plain deltas count as one stream.
    const bool same = stream_ && stream_->item == item &&
                      (!item || (stream_->output_index == output_index && stream_->item_id == item_id));
    if (!same) {
        // Must run before stream_ is replaced, or the old text would go out under the new stream's
        // id. It also keeps a sequence from matching across two streams.
        if (stream_) flush(out);
        stream_ = TextStream{item, item ? output_index : 0, item ? std::string(item_id) : std::string()};
    }
    held_ += text;

    auto match = earliest_match();
    if (!match) {
        std::size_t keep = partial_suffix();
        std::size_t cut = held_.size() - keep;
        if (cut > 0) {
            release(std::string_view(held_).substr(0, cut), out);
            held_.erase(0, cut);
        }
        return;
    }

    // A longer sequence may still complete at the same start: wait for more text.
    std::string_view from = std::string_view(held_).substr(match->start);
    // With "ab" and "abcd" configured and "xabc" held, "ab" matches at 1 but "abcd" may still
    // follow, so "x" is released and "abc" stays. If "d" comes next the longer one wins; if "e"
    // comes, "ab" is committed and the rest discarded.
    bool longer_pending = std::any_of(sequences_.begin(), sequences_.end(), [&](const std::string& sequence) {
        return sequence.size() > match->sequence.size() && sequence.size() > from.size() && sequence.starts_with(from);
    });
    if (longer_pending) {
        if (match->start > 0) {
            release(std::string_view(held_).substr(0, match->start), out);
            held_.erase(0, match->start);
        }
        return;
    }
    commit_match(match->start, std::move(match->sequence), out);
}

std::vector<events::Event> StopSequenceGuard::push_text(const TextStream& stream, std::string_view text) {
    std::vector<events::Event> out;
    push_text(stream, text, out);
    return out;
}

void StopSequenceGuard::commit_match(std::size_t start, std::string sequence, std::vector<events::Event>& out) {
    // Callers may pass any offset; one past the end is clamped and releases all held text, where
    // substr would throw.
    start = std::min(start, held_.size());
    if (start > 0) release(std::string_view(held_).substr(0, start), out);
    held_.clear();
    matched_ = std::move(sequence);
}

std::vector<events::Event> StopSequenceGuard::commit_match(std::size_t start, std::string sequence) {
    std::vector<events::Event> out;
    commit_match(start, std::move(sequence), out);
    return out;
}

void StopSequenceGuard::flush(std::vector<events::Event>& out) {
    if (held_.empty()) return;
    release(held_, out);
    held_.clear();
}

std::vector<events::Event> StopSequenceGuard::flush() {
    std::vector<events::Event> out;
    flush(out);
    return out;
}

void StopSequenceGuard::apply(events::Event event, std::vector<events::Event>& out) {
    using E = events::Event;
    if (matched_) {
        if (event.is<E::TextDelta>() || event.is<E::ProviderTextDelta>()) return;
        if (replaced_at_match(event)) {
            out.emplace_back(E::CompletedAtStopSequence{*matched_});
            return;
        }
        // Events other than text and the replaced endings still pass after a match, including
        // Failed.
        out.push_back(std::move(event));
        return;
    }
    if (const auto* text = event.get_if<E::TextDelta>()) {
        push(false, 0, {}, text->text, out);
        return;
    }
    if (const auto* text = event.get_if<E::ProviderTextDelta>()) {
        push(true, text->output_index, text->item_id, text->text, out);
        return;
    }
    if (is_boundary(event)) {
        // No more text can extend a pending match here, so a shorter sequence that was waiting for
        // a longer one is committed now. Otherwise the unfinished prefix was ordinary text and is
        // released ahead of the event.
        if (auto match = earliest_match()) {
            commit_match(match->start, std::move(match->sequence), out);
        } else {
            flush(out);
        }
        // A match settled just above must also change the ending that triggered it; a tool call
        // start is still passed on.
        if (matched_ && replaced_at_match(event)) {
            out.emplace_back(E::CompletedAtStopSequence{*matched_});
            return;
        }
    }
    out.push_back(std::move(event));
}

}  // namespace qvn::stop_sequences
