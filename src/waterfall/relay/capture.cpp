#include "waterfall/relay/capture.hpp"

#include "base/saturating.hpp"

namespace qvn::relay {

void retain_logprobs(HeldLogprobs& held, TakenLogprobs taken) {
    for (auto& delta : taken.deltas) {
        if (held.truncated) break;
        const std::uint64_t size = logprobs::ChoiceLogprobsDelta::retained_bytes(delta);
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
