/*
 * Keeps a choice's token log-probabilities only while they account for the streamed text exactly.
 * retain parses and checks each chunk, push applies the byte cap, and take_deltas hands over what
 * has gathered. Any gap sets the truncated flag, after which nothing more is stored, though deltas
 * kept earlier can still be taken.
 */
#include "dialects/chat_probabilities.hpp"

#include "base/saturating.hpp"
#include "events/logprobs.hpp"

#include <utility>

namespace qvn::capture::logprobs {

namespace {

bool holds_tokens(const qvn::logprobs::ChoiceLogprobsDelta& delta) {
    if (!delta.logprobs) return false;
    const auto& lists = *delta.logprobs;
    return (lists.content && !lists.content->empty()) || (lists.refusal && !lists.refusal->empty());
}

}  // namespace

void Buffer::push(qvn::logprobs::ChoiceLogprobsDelta delta) {
    if (truncated) return;
    const std::uint64_t size = qvn::logprobs::ChoiceLogprobsDelta::retained_bytes(delta);
    // Checked before storing, with an addition that cannot wrap. A sum of exactly 4194304 still
    // fits; one byte more drops this delta and all later ones.
    if (saturating::add(retained, size) > kAttemptRetainedBytes) {
        truncated = true;
        return;
    }
    retained += size;
    deltas.push_back(std::move(delta));
}

bool reproduces(const std::optional<std::vector<qvn::logprobs::TokenLogprob>>& tokens, std::string_view text) {
    std::size_t at = 0;
    if (tokens) {
        for (const auto& token : *tokens) {
            if (token.bytes) {
                for (std::uint8_t byte : *token.bytes) {
                    if (at >= text.size() || static_cast<unsigned char>(text[at]) != byte) return false;
                    ++at;
                }
            } else {
                // The position never passes the end of the text, so substr cannot throw. A token
                // longer than the rest compares unequal.
                if (text.substr(at, token.token.size()) != token.token) return false;
                at += token.token.size();
            }
        }
    }
    // Text left over fails too: the token "a" against "ab" stops at 1, not 2.
    return at == text.size();
}

void ChatProbabilities::retain(const boost::json::value* value, std::uint32_t choice_index, ChunkText chunk) {
    if (!active_) return;
    auto parsed = qvn::logprobs::parse(value, choice_index);
    if (!parsed) {
        buffer_.truncated = true;
        return;
    }
    auto& delta = *parsed;
    if (!delta || !delta->logprobs) {
        // Text without log-probabilities leaves a gap in what was kept.
        if (!chunk.content.empty() || !chunk.refusal.empty()) buffer_.truncated = true;
        return;
    }
    if (!chunk.refusal.empty()) {
        // Refusal log-probabilities are not kept.
        buffer_.truncated = true;
        return;
    }
    // The refusal text is empty by now, so refusal tokens are held against an empty text.
    if (!reproduces(delta->logprobs->content, chunk.content) || !reproduces(delta->logprobs->refusal, {})) {
        buffer_.truncated = true;
        return;
    }
    if (holds_tokens(*delta)) buffer_.push(std::move(*delta));
}

std::vector<qvn::logprobs::ChoiceLogprobsDelta> ChatProbabilities::take_deltas() {
    return std::exchange(buffer_.deltas, {});
}

}  // namespace qvn::capture::logprobs
