/*
 * Adapts an attempt's log-probability store to the source a relay drains, and adds drained deltas
 * to a hold with a byte bound.
 */
#include "waterfall/relay/capture.hpp"

#include "base/saturating.hpp"

namespace qvn::relay {

namespace {

class ProbabilitiesSource final : public LogprobSource {
public:
    explicit ProbabilitiesSource(std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities)
        : probabilities_(std::move(probabilities)) {}
    TakenLogprobs take() override {
        // Without a store the source yields no deltas and an unset truncated flag.
        if (!probabilities_) return {};
        return {probabilities_->take_deltas(), probabilities_->buffer().truncated};
    }

private:
    std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities_;
};

}  // namespace

std::shared_ptr<LogprobSource> chat_probabilities_source(
    std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities) {
    return std::make_shared<ProbabilitiesSource>(std::move(probabilities));
}

void retain_logprobs(HeldLogprobs& held, TakenLogprobs taken) {
    for (auto& delta : taken.deltas) {
        if (held.truncated) break;
        const std::uint64_t size = logprobs::ChoiceLogprobsDelta::retained_bytes(delta);
        // With 65,000 bytes held, a 536-byte delta just fits, while a 600-byte one sets the flag;
        // a 100-byte delta after that is dropped too, so the kept deltas have no gap.
        if (saturating::add(held.retained_bytes, size) > kHeldLogprobBytes) {
            held.truncated = true;
            break;
        }
        held.retained_bytes += size;
        held.deltas.push_back(std::move(delta));
    }
    held.truncated = held.truncated || taken.truncated;
}

}  // namespace qvn::relay
