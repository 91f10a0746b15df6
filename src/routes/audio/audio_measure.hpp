// Uploaded audio measured in the helper process (routes/audio/helper): FFmpeg reads hostile
// bytes with an appetite no check bounds, so every measurement runs in a fresh, confined process
// whose memory the kernel caps, never in the gateway. Helpers are started ahead (spares), so a
// measurement does not wait for FFmpeg's libraries to load; each one is killed at its deadline or
// when the server stops, and every helper is reaped.
#pragma once
#include "routes/audio/helper/wire.hpp"
#include "rt/time.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::audio_measure {

// Helpers kept started ahead: each has loaded FFmpeg (tens of milliseconds) and waits for one
// measurement. A burst beyond them starts its own.
inline constexpr std::size_t kSpares = 2;

// The fault the end-to-end tests ask of the helpers, through a library they load into their
// process that defines `qvn_test_audio_helper_fault`; none for every other process.
measure_wire::Fault test_fault();

// An upload's bytes in a sealed memory file (sealed against writing, growing and shrinking):
// the one copy a measurement needs, which outlives its request and which the helper maps
// read-only. Move-only; closes its file.
class SealedUpload {
public:
    // The error text when no memory file could be made or filled.
    static std::expected<SealedUpload, std::string> of(std::string_view bytes);
    SealedUpload(SealedUpload&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SealedUpload& operator=(SealedUpload&&) = delete;
    ~SealedUpload();
    int fd() const { return fd_; }

private:
    explicit SealedUpload(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct Outcome {
    std::optional<std::uint64_t> duration_milli;  // none: unmeasurable, or not measured
    bool out_of_time = false;                     // the deadline passed, or the server stopped, first
                                                  // (any end seen once the stop is under way)
    bool unavailable = false;                     // no helper could be started, reached or confined
};

class Helpers {
public:
    // What each helper is asked to do instead of measuring (tests only).
    using FaultSource = measure_wire::Fault (*)();

    // `executable`: the helper's path. `spares` helpers are kept started ahead.
    explicit Helpers(std::string executable, std::size_t spares = kSpares, FaultSource fault = test_fault);
    ~Helpers();  // stop()
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Blocking (run it on the blocking pool): measures `bytes` in a helper of its own, the hint
    // being the upload's extension hint, until the deadline. A helper that, once it has started
    // measuring, dies, is killed by the kernel's limits or its filter, or ends without a whole
    // answer measured nothing (the upload's fault). One that ends before it starts, or says its
    // confinement was refused, is unavailable (the gateway's), with one line to the operator.
    // An end seen once the stop is under way is the stop's (out of time), never the upload's.
    Outcome measure(const SealedUpload& upload, std::string_view hint, rt::Instant deadline);
    // The same for bytes not sealed yet (a copy is sealed first).
    Outcome measure(std::string_view bytes, std::string_view hint, rt::Instant deadline);

    // What a measurement that could not even seal its upload answers: unavailable, said once to
    // the operator.
    Outcome unavailable(const std::string& error);

    // Kills every helper, spare or measuring; measurements under way end out of time (their
    // helpers reaped as they end), later ones measure nothing. Returns once the measurements
    // under way have reaped their helpers (half a second at most) and the spares are reaped.
    // Idempotent; any thread.
    void stop();

    // Helpers started and not yet reaped: the spares and those measuring.
    std::size_t alive() const;
    // The spares alone: started, waiting for a measurement to take them.
    std::size_t spares() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One message a helper left on `socket` (the gateway's end of its pair), read without waiting:
// its bytes (a longer one is cut past any the helper may send); `ended` when the socket closed
// or broke instead; neither when nothing is queued yet.
struct Queued {
    std::optional<std::string> message;
    bool ended = false;
};
Queued next_queued(int socket);

// The helper beside `file` (the module's own path): the same folder, measure_wire::kHelperName.
std::string helper_beside(std::string_view file);

}  // namespace qvn::audio_measure
