// What a relay hands to capture: the observer of a winning attempt, the Chat log-probability
// deltas a normalizer keeps for capture, and the bounded share of them the relay itself retains.
// The capture subsystem supplies the real observer and source; a relay without them captures
// nothing and passes every event on unchanged.
#pragma once
#include "dialects/chat_probabilities.hpp"
#include "events/events.hpp"
#include "events/logprob_records.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qvn::relay {

// A relay retains at most this many bytes of log-probability deltas.
inline constexpr std::uint64_t kHeldLogprobBytes = 65'536;

// The capture observer of one request's winning attempt. Called on the relay's task; it must
// not wait.
class Observer {
public:
    virtual ~Observer() = default;
    // The attempt's Chat log-probability deltas, with whether any were cut off.
    virtual void logprobs(std::vector<logprobs::ChoiceLogprobsDelta> deltas, bool truncated) = 0;
    // One event the relay handed out.
    virtual void observe(const events::Event& event) = 0;
};

// Deltas taken from their keeper, and whether the keeper already cut some off.
struct TakenLogprobs {
    std::vector<logprobs::ChoiceLogprobsDelta> deltas;
    bool truncated = false;
};

// Where the log-probability deltas produced since the last intake wait (the normalizer's store
// when it keeps them for capture). Taking empties it.
class LogprobSource {
public:
    virtual ~LogprobSource() = default;
    virtual TakenLogprobs take() = 0;
};

// The attempt's retention as a source: its deltas since the last take, and its truncated flag.
std::shared_ptr<LogprobSource> chat_probabilities_source(
    std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities);

// The deltas a relay keeps when no observer takes them.
struct HeldLogprobs {
    std::vector<logprobs::ChoiceLogprobsDelta> deltas;
    std::uint64_t retained_bytes = 0;  // at most kHeldLogprobBytes
    bool truncated = false;            // once set, nothing more is kept
};

// Keeps the deltas in order until one would pass the byte bound: that one and every later one
// are dropped and the hold is marked truncated. The keeper's own flag is OR-ed in afterwards.
void retain_logprobs(HeldLogprobs& held, TakenLogprobs taken);

}  // namespace qvn::relay
