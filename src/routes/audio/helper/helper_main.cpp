// The measuring helper: started by the gateway with its socket as fd 0 and "--parent=<pid>",
// it confines itself, loads and warms FFmpeg, then waits for one request. The request's memory
// file is mapped read-only and closed, the system-call filter goes on, the helper says it has
// started, and only then is a byte of the upload read; the answer goes back on the socket and
// the process exits. A helper that cannot confine itself or load its filter says what was
// refused instead and exits, having measured nothing. A helper whose socket closes before a
// request (the gateway let a spare go) exits at once.
#include "routes/audio/helper/audio_probe.hpp"
#include "routes/audio/helper/sandbox.hpp"
#include "routes/audio/helper/wire.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace qvn;

// Exit statuses, told apart for tests (the gateway goes by the messages: a helper that ends
// without "started" is its own fault, one that ends after it without an answer the upload's).
constexpr int kExitUsage = 2;
constexpr int kExitConfine = 3;
constexpr int kExitRequest = 4;
constexpr int kExitFilter = 5;
// The largest input mapped: the gateway sends at most its upload limit (25 MiB).
constexpr off_t kInputLimit = 64 << 20;

// A tenth of a second of 8 kHz 16-bit mono WAV: measuring it once before the filter runs the
// probe's one-time set-up (FFmpeg's tables, the C library's first allocations) unfiltered.
std::string warm_up_wav() {
    constexpr std::uint32_t data = 1600;
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string wav = "RIFF";
    le(wav, 36 + data, 4);
    wav += "WAVEfmt ";
    le(wav, 16, 4);
    le(wav, 1, 2);      // PCM
    le(wav, 1, 2);      // mono
    le(wav, 8000, 4);   // rate
    le(wav, 16000, 4);  // bytes a second
    le(wav, 2, 2);      // block
    le(wav, 16, 2);     // bits
    wav += "data";
    le(wav, data, 4);
    wav.append(data, '\0');
    return wav;
}

std::optional<pid_t> parent_argument(int argc, char** argv) {
    constexpr std::string_view prefix = "--parent=";
    if (argc != 2) return std::nullopt;
    std::string_view argument = argv[1];
    if (argument.substr(0, prefix.size()) != prefix) return std::nullopt;
    argument.remove_prefix(prefix.size());
    pid_t pid = 0;
    auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), pid);
    if (error != std::errc() || end != argument.data() + argument.size() || pid <= 1) return std::nullopt;
    return pid;
}

struct Received {
    measure_wire::Request request;
    int input = -1;
};

// One request with its memory file; nothing when the socket closed first (exit quietly) or the
// message is not a request.
std::optional<Received> receive(bool& closed) {
    char message[measure_wire::kRequestMax + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{message, sizeof message};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(0, &header, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    closed = n == 0;
    int input = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&input, CMSG_DATA(c), sizeof input);
        }
    }
    if (n <= 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || input < 0) return std::nullopt;
    auto request = measure_wire::decode_request(std::string_view(message, static_cast<std::size_t>(n)));
    if (!request) return std::nullopt;
    return Received{std::move(*request), input};
}

// Tells the gateway what was refused (its operator's line), then exits: nothing is measured
// unconfined. Never filtered yet, so send() may be called (no SIGPIPE when the gateway has gone).
[[noreturn]] void refuse(std::string_view what, int status) {
    const std::string message = measure_wire::encode_refused(what);
    while (send(0, message.data(), message.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    _exit(status);
}

[[noreturn]] void fail_on_purpose(measure_wire::Fault fault) {
    switch (fault) {
        case measure_wire::Fault::crash:
            *static_cast<volatile int*>(nullptr) = 1;
            break;
        case measure_wire::Fault::grow: {
            // Touched pages, a mebibyte at a time, until the data limit refuses one; then how far
            // it got (a message the gateway takes for no answer), and the abort.
            constexpr std::size_t kBlock = 1 << 20;
            std::uint64_t held = 0;
            for (;;) {
                auto* block = static_cast<char*>(std::malloc(kBlock));
                if (block == nullptr) break;
                std::memset(block, 1, kBlock);
                asm volatile("" : : "r"(block) : "memory");  // kept, touched, never freed
                held += kBlock;
            }
            char report[12] = {'Q', 'V', 'N', 'G'};
            for (int i = 0; i < 8; ++i) report[4 + i] = static_cast<char>((held >> (8 * i)) & 0xFF);
            (void)!write(0, report, sizeof report);
            std::abort();
        }
        case measure_wire::Fault::open:
            (void)::open("/etc/hostname", O_RDONLY);
            break;
        case measure_wire::Fault::hang:
            // No system call: the filter would end it at once.
            for (;;) asm volatile("" ::: "memory");
        case measure_wire::Fault::none:
            break;
    }
    _exit(kExitRequest);
}

}  // namespace

int main(int argc, char** argv) {
    // No message on the way out: standard error is closed, and writing there is filtered.
    std::set_terminate([] { std::abort(); });
    const auto parent = parent_argument(argc, argv);
    if (!parent) return kExitUsage;
    if (auto confined = measure_sandbox::confine(*parent); !confined) {
        if (confined.error().parent_gone) _exit(kExitConfine);
        refuse(confined.error().refused, kExitConfine);
    }
    (void)audio_probe::measure(warm_up_wav(), "wav");

    bool closed = false;
    auto received = receive(closed);
    if (!received) _exit(closed ? 0 : kExitRequest);
    struct stat status{};
    if (fstat(received->input, &status) != 0 || status.st_size < 0 || status.st_size > kInputLimit) _exit(kExitRequest);
    const auto size = static_cast<std::size_t>(status.st_size);
    const char* bytes = "";
    if (size > 0) {
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, received->input, 0);
        if (mapped == MAP_FAILED) _exit(kExitRequest);
        bytes = static_cast<const char*>(mapped);
    }
    close(received->input);
    if (auto filtered = measure_sandbox::filter_system_calls(); !filtered) refuse(filtered.error(), kExitFilter);
    // From here on every byte read is the upload's, and so is anything the gateway hears after
    // this message (written with write(), the one call on fd 0 the filter lets through).
    constexpr auto started = measure_wire::encode_started();
    if (write(0, started.data(), started.size()) != static_cast<ssize_t>(started.size())) _exit(kExitRequest);
    if (received->request.fault != measure_wire::Fault::none) fail_on_purpose(received->request.fault);
    // Out of memory inside the probe (the kernel's limit reached) is an unmeasurable upload.
    std::optional<std::uint64_t> duration;
    try {
        duration = audio_probe::measure(std::string_view(bytes, size), received->request.hint);
    } catch (...) {
        duration.reset();
    }
    const auto answer = measure_wire::encode_answer(duration);
    const ssize_t written = write(0, answer.data(), answer.size());
    _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : kExitRequest);
}
