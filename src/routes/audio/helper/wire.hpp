// What the gateway and its measuring helper say to each other over their socket pair
// (SOCK_SEQPACKET, one message a datagram): the request names the extension hint and carries the
// sealed memory file of the upload. The helper answers "refused" when it cannot confine itself
// (and measures nothing), or "started" once it is confined, then a duration or "unmeasurable".
// Only what comes before "started" is the helper's own word; everything after it may be the
// upload's. Header-only: both sides compile it, and the gateway links nothing else of the helper.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::measure_wire {

// The executable's file name, beside the module that starts it.
inline constexpr std::string_view kHelperName = "qvn-audio-measure";
// The memory the kernel lets one helper have (RLIMIT_DATA: heap and private writable mappings):
// the largest upload's index and FFmpeg's buffers fit in a fraction of it.
inline constexpr std::uint64_t kMemoryLimit = 256ull << 20;
// The most of the hint that travels: no container's extension is longer, and the probe only
// compares it with theirs.
inline constexpr std::size_t kHintBytes = 32;

// What a test may ask a helper to do instead of measuring, once its system calls are filtered
// (the end-to-end tests set it through a library loaded for them; nothing else does).
enum class Fault : std::uint8_t {
    none = 0,
    crash = 1,  // a null write: killed by SIGSEGV
    grow = 2,   // allocates until the kernel's limit refuses, then aborts
    open = 3,   // opens a file: the filter kills it
    hang = 4,   // spins until killed
};

inline constexpr std::array<char, 4> kRequestMagic = {'Q', 'V', 'N', 'M'};
inline constexpr std::array<char, 4> kAnswerMagic = {'Q', 'V', 'N', 'A'};
inline constexpr std::array<char, 4> kStartedMagic = {'Q', 'V', 'N', 'S'};
inline constexpr std::array<char, 4> kRefusedMagic = {'Q', 'V', 'N', 'R'};
// A helper of another build refuses the request (and the gateway, hearing no "started", counts
// that as its own fault).
inline constexpr std::uint8_t kVersion = 2;
// magic, version, fault, hint length, hint.
inline constexpr std::size_t kRequestHead = 7;
inline constexpr std::size_t kRequestMax = kRequestHead + kHintBytes;
// magic, outcome, duration (little-endian).
inline constexpr std::size_t kAnswerSize = 13;
// magic alone.
inline constexpr std::size_t kStartedSize = 4;
// magic, then what was refused: printable ASCII, at most kRefusedText bytes.
inline constexpr std::size_t kRefusedText = 200;
inline constexpr std::size_t kRefusedMax = 4 + kRefusedText;
// The longest message a helper sends: a longer one is none of these.
inline constexpr std::size_t kHelperMessageMax = kRefusedMax > kAnswerSize ? kRefusedMax : kAnswerSize;

// The hint as it travels: only its ASCII letters and digits (lower-case as given), at most
// kHintBytes of them.
inline std::string travelling_hint(std::string_view hint) {
    std::string out;
    for (char c : hint) {
        if (out.size() == kHintBytes) break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

inline std::string encode_request(std::string_view hint, Fault fault) {
    const std::string travelling = travelling_hint(hint);
    std::string out(kRequestMagic.begin(), kRequestMagic.end());
    out += static_cast<char>(kVersion);
    out += static_cast<char>(fault);
    out += static_cast<char>(travelling.size());
    out += travelling;
    return out;
}

struct Request {
    std::string hint;
    Fault fault = Fault::none;
};

// Nothing for a message that is not a whole request of this version.
inline std::optional<Request> decode_request(std::string_view message) {
    if (message.size() < kRequestHead || message.size() > kRequestMax) return std::nullopt;
    if (std::memcmp(message.data(), kRequestMagic.data(), kRequestMagic.size()) != 0) return std::nullopt;
    if (static_cast<std::uint8_t>(message[4]) != kVersion) return std::nullopt;
    const auto fault = static_cast<std::uint8_t>(message[5]);
    if (fault > static_cast<std::uint8_t>(Fault::hang)) return std::nullopt;
    const auto length = static_cast<std::uint8_t>(message[6]);
    if (message.size() != kRequestHead + length) return std::nullopt;
    Request request{std::string(message.substr(kRequestHead)), static_cast<Fault>(fault)};
    if (travelling_hint(request.hint) != request.hint) return std::nullopt;
    return request;
}

// Nothing: measured as unmeasurable.
inline std::array<char, kAnswerSize> encode_answer(std::optional<std::uint64_t> duration_milli) {
    std::array<char, kAnswerSize> out{};
    std::memcpy(out.data(), kAnswerMagic.data(), kAnswerMagic.size());
    out[4] = duration_milli ? 1 : 0;
    const std::uint64_t value = duration_milli.value_or(0);
    for (std::size_t i = 0; i < 8; ++i) out[5 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

struct Answer {
    std::optional<std::uint64_t> duration_milli;
};

// Nothing for a message that is not a whole answer (a helper that died mid-write, or a stray
// message): the caller counts that as unmeasurable too, but can tell it apart.
inline std::optional<Answer> decode_answer(std::string_view message) {
    if (message.size() != kAnswerSize) return std::nullopt;
    if (std::memcmp(message.data(), kAnswerMagic.data(), kAnswerMagic.size()) != 0) return std::nullopt;
    const auto outcome = static_cast<std::uint8_t>(message[4]);
    if (outcome > 1) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(message[5 + i])} << (8 * i);
    if (outcome == 0) return value == 0 ? std::optional<Answer>(Answer{}) : std::nullopt;
    return Answer{value};
}

inline constexpr std::array<char, kStartedSize> encode_started() { return kStartedMagic; }

inline bool is_started(std::string_view message) {
    return message.size() == kStartedSize && std::memcmp(message.data(), kStartedMagic.data(), kStartedSize) == 0;
}

// What was refused (a system call and the kernel's error, as the helper names it): cut to
// kRefusedText bytes, every byte outside printable ASCII written as '?'.
inline std::string encode_refused(std::string_view what) {
    std::string out(kRefusedMagic.begin(), kRefusedMagic.end());
    for (char c : what.substr(0, kRefusedText)) out += c >= 0x20 && c <= 0x7E ? c : '?';
    return out;
}

// The refusal's text; nothing for a message that is not a refusal as encode_refused writes one.
inline std::optional<std::string> decode_refused(std::string_view message) {
    if (message.size() < kRefusedMagic.size() || message.size() > kRefusedMax) return std::nullopt;
    if (std::memcmp(message.data(), kRefusedMagic.data(), kRefusedMagic.size()) != 0) return std::nullopt;
    std::string what(message.substr(kRefusedMagic.size()));
    for (char c : what) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return what;
}

}  // namespace qvn::measure_wire
