// The shared, locked record of what one attempt's provider stream carried: usage, tools, the
// streamed text (bounded), first-token and terminal times, the served tier and the terminal
// event. The relay writes it; settlement and capture read consistent snapshots.
#pragma once
#include "events/events.hpp"
#include "events/service_tier.hpp"
#include "rt/time.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::settlement::observation {

// Each kept text holds at most this many bytes.
inline constexpr std::size_t kStreamedTextLimit = 1'048'576;

// A wall-clock time as seconds and nanoseconds since the Unix epoch (negative before 1970).
struct WallTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 1,000,000,000

    static WallTime now();
    static WallTime from(std::chrono::system_clock::time_point time);
    friend bool operator==(const WallTime&, const WallTime&) = default;
};

struct StreamedOutput {
    std::string text;
    std::string reasoning;
    std::uint64_t text_overflow_chars = 0;
    std::uint64_t reasoning_overflow_chars = 0;
    std::uint64_t images = 0;
    friend bool operator==(const StreamedOutput&, const StreamedOutput&) = default;
};

struct Observed {
    std::optional<events::Usage> usage;
    std::vector<std::string> tool_names;
    StreamedOutput streamed;
    WallTime started_at;
    rt::Instant started;
    std::optional<WallTime> terminal_at;
    std::optional<rt::Duration> terminal_elapsed;
    std::optional<WallTime> first_token_at;
    service_tier::ServiceTierObservation service_tier;
    std::optional<events::Event> terminal;
};

// Adds the tool an event names to the list (first-seen order, no repeats): completed client
// tool calls and server tool uses by their name, completed hosted tool items whose type ends
// in "_call" by that type.
void track_event(std::vector<std::string>& tool_names, const events::Event& event);

// Appends to a kept text within the byte bound, cut on a character boundary; yields the
// characters that did not fit.
std::uint64_t append_bounded(std::string& kept, std::string_view text);

// A handle to one attempt's observed state; copies share it.
class Observation {
public:
    // Started now.
    Observation();
    Observation(WallTime started_at, rt::Instant started);

    void record(const events::Event& event);
    // The terminal the client actually received replaces any recorded one; other kinds are ignored.
    void record_effective_terminal(const events::Event& event);
    Observed snapshot() const;

    // The relay's two direct writes: the first first-token time wins; the tier is replaced.
    void set_first_token_at(WallTime time);
    void set_service_tier(const service_tier::ServiceTierObservation& tier);

private:
    struct Shared {
        mutable std::mutex mutex;
        Observed observed;
    };
    static void mark_terminal(Observed& observed, const events::Event& event);
    std::shared_ptr<Shared> shared_;
};

}  // namespace qvn::settlement::observation
