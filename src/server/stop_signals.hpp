// SIGINT and SIGTERM while serve runs. The process has one disposition per signal, so the
// signals are taken once for every serve under way and given back when the last one ends, and
// only where they are still ours: a handler the host set meanwhile stays. A forked child of the
// host never acts on them for the parent: it gets the host's own handlers back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace qvn::stop_signals {

// One serve's hold on the signals. While it lives, SIGINT or SIGTERM makes descriptor()
// readable (one byte per signal, never to be read); every claim under way hears every signal.
class Claim {
public:
    // Takes the signals where they are not ours already (saving the host's handlers to give
    // back); the error text when no pipe could be made or every claim's place is taken.
    static std::expected<std::unique_ptr<Claim>, std::string> take();
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Close-on-exec and non-blocking; owned by the claim.
    int descriptor() const { return read_end_; }
    // What a signal does to this claim alone: its serve stops.
    void stop();

private:
    Claim(std::size_t slot, int read_end, int write_end) : slot_(slot), read_end_(read_end), write_end_(write_end) {}
    std::size_t slot_;
    int read_end_;
    int write_end_;
};

// Tells every claim under way what SIGTERM would: each serve holding one stops gracefully.
void stop_every_claim();

// How many stop signals the claims' handler has taken in this process so far: a serve that reads
// it before it takes its claim knows whether a signal meant for the serves came meanwhile.
std::uint64_t received();

// Whether the process's handler for `signal` is the one claims install (for tests).
bool installed(int signal);

}  // namespace qvn::stop_signals
