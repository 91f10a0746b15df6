// The provider client's transfer engine: libcurl multi handles driven by Asio (socket readiness
// and curl's timer, serialised on a strand), one per executor it is given (a runtime's workers),
// with response heads handed over before the body and each body streamed chunk by chunk under
// back-pressure.
#pragma once
#include "upstream/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::upstream::engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct EngineSettings {
    // At least one millisecond (curl reads 0 as its own default).
    std::chrono::milliseconds connect_timeout{10'000};
    // false: no proxy at all, the proxy environment variables included.
    bool use_environment_proxy = true;
    bool https_only = false;
    // Speak HTTP/2 without negotiation on cleartext URLs (local development and tests).
    bool http2_prior_knowledge = false;
    // libcurl's connection cache: past this many open connections the oldest idle one is
    // closed. curl has no per-host bound, so the bound over all hosts together is what keeps
    // any one host at or below it.
    long max_idle_connections = 64;
    // A CA bundle used instead of the system's (tests).
    std::optional<std::string> ca_file;
    // When set, a connection may only be opened to an address it accepts; the check runs on
    // the address actually being dialled.
    std::function<bool(const asio::ip::address&)> address_check;
    // The sentence a refused dial reports as its cause.
    std::string address_refusal_text;
};

// The request methods the provider calls use; every body is sent the same way.
enum class Method : std::uint8_t { post, patch };

struct OutgoingHeader {
    std::string name;
    std::string value;
    // Credentials: never logged by this process.
    bool sensitive = false;
};

struct RequestSpec {
    Method method = Method::post;
    // The URL as given; parsed here when `parsed` is absent, and a parse failure becomes the
    // request's builder error.
    std::string url_text;
    std::optional<http::Url> parsed;
    std::vector<OutgoingHeader> headers;
    std::string body;
    // Sent as Content-Type when no header names one (JSON bodies).
    std::optional<std::string> default_content_type;
    // Resolves the URL's host name before dialling; its addresses are pinned for the transfer.
    // IP literals are never passed to it.
    std::shared_ptr<const http::Resolver> resolver;
    // How the resolver's error reads as the innermost cause of the connect failure.
    std::function<std::string(const http::ResolveError&)> resolve_error_text;
    // The size of the transfer's receive buffer; 0 keeps curl's own (16 KiB). Each read of the
    // answer takes at most this many bytes. Taken only where the transfer cannot become HTTP/2
    // (a cleartext URL without prior knowledge); elsewhere curl's own stays.
    std::size_t receive_buffer = 0;
};

class Engine;
class Transfer;

// Owns a transfer; destroying it aborts the transfer if it is still running.
class TransferHandle {
public:
    TransferHandle() = default;
    explicit TransferHandle(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    TransferHandle(TransferHandle&&) noexcept = default;
    TransferHandle& operator=(TransferHandle&& other) noexcept;
    TransferHandle(const TransferHandle&) = delete;
    TransferHandle& operator=(const TransferHandle&) = delete;
    ~TransferHandle();

    void reset();
    const std::shared_ptr<Transfer>& get() const { return transfer_; }
    explicit operator bool() const { return static_cast<bool>(transfer_); }

private:
    std::shared_ptr<Transfer> transfer_;
};

// One item of a body: a chunk of bytes, the end (nothing), or the client's error.
using BodyRead = std::expected<std::optional<std::string>, http::HttpError>;

// Where a response body comes from: a transfer of this engine, or a scripted source in tests.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next item, or nothing when the deadline passes first (nothing is lost then); when an
    // item and the deadline are ready together the item wins. After the end or an error every
    // further read repeats it. Supports per-operation cancellation.
    virtual asio::awaitable<std::optional<BodyRead>> read_until(Clock::time_point deadline) = 0;
    // The next item if it is there already and can be taken from this thread without a hand-off;
    // nothing otherwise (then `read_until`). Never waits.
    virtual std::optional<BodyRead> try_read() { return std::nullopt; }

    // Readiness for `try_read`, so that a consumer on the source's own thread needs no reader of
    // its own. Where `try_read` can take from this thread, keeps `waker` (in place of one kept
    // before) and yields true; elsewhere, and for a source without readiness, keeps nothing and
    // yields false (read with `read_until` then).
    virtual bool keep_readable_waker(std::function<void()> waker) {
        (void)waker;
        return false;
    }
    // Arms the kept waker for one call: the source calls it once, on its own thread and without
    // blocking, when an item becomes takeable by `try_read` (a chunk, the end, an error, an
    // abort), at once when one is takeable already. False where `keep_readable_waker` would
    // refuse, or when no waker is kept.
    virtual bool arm_readable() { return false; }
    // Drops the kept waker on the source's own thread: it is not called after this. Elsewhere
    // this does nothing, and the waker stays until the source aborts, so a waker holds what it
    // touches weakly.
    virtual void drop_readable_waker() {}
};

// The response body, pulled chunk by chunk. At most a fixed amount is buffered ahead of the
// reader; beyond it the transfer is paused until the reader catches up. Destroying the stream
// (or `close`) aborts the transfer.
class BodyStream {
public:
    BodyStream() = default;
    explicit BodyStream(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}
    BodyStream(BodyStream&&) noexcept = default;
    BodyStream& operator=(BodyStream&&) noexcept = default;

    // The next chunk, the end, or the error that ended the body. After the end or an error
    // every further read repeats it. Supports per-operation cancellation (nothing is lost).
    asio::awaitable<BodyRead> read();
    // As `read`, but gives nothing when the deadline passes first (nothing is lost either);
    // when an item and the deadline are ready together the item wins.
    asio::awaitable<std::optional<BodyRead>> read_until(Clock::time_point deadline);
    // As the source's `try_read`: an item that is ready now, or nothing. Never waits.
    std::optional<BodyRead> try_read();
    // As the source's readiness calls; a closed stream has none.
    bool keep_readable_waker(std::function<void()> waker);
    bool arm_readable();
    void drop_readable_waker();

    // Aborts the transfer now; reads then report the end.
    void close() { source_.reset(); }
    bool is_open() const { return static_cast<bool>(source_); }

private:
    std::unique_ptr<BodySource> source_;
};

struct Response {
    std::uint16_t status = 0;
    http::Headers headers;
    BodyStream body;
};

using HeadResult = std::expected<Response, http::HttpError>;

// A request in flight until its response head arrives. Destroying it aborts the request.
class PendingResponse {
public:
    PendingResponse() = default;
    explicit PendingResponse(TransferHandle handle) : handle_(std::move(handle)) {}
    PendingResponse(PendingResponse&&) noexcept = default;
    PendingResponse& operator=(PendingResponse&&) noexcept = default;

    // Waits for the status and headers, no longer than the deadline (a passed deadline is an
    // error marked as a time-out; a head that is ready at the deadline wins). Informational 1xx
    // heads are skipped. A second call after success reports an error.
    asio::awaitable<HeadResult> head(Clock::time_point deadline = Clock::time_point::max());

private:
    TransferHandle handle_;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Fails only when libcurl cannot be initialised.
    static std::expected<std::shared_ptr<Engine>, std::string> create(asio::any_io_executor executor,
                                                                      EngineSettings settings);
    // One multi handle per executor, each run by one thread (a runtime's workers): a request
    // started on one of those threads runs there throughout; one started elsewhere goes to the
    // executors in turn. The idle-connection bound holds per executor.
    static std::expected<std::shared_ptr<Engine>, std::string> create(std::vector<asio::any_io_executor> executors,
                                                                      EngineSettings settings);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the request at once; errors (including invalid headers and URLs) are reported by
    // the pending response's `head`.
    PendingResponse start(RequestSpec spec);

    const EngineSettings& settings() const { return settings_; }
    // The first core's executor.
    asio::any_io_executor executor() const;
    // Frees the finished handles kept for the next transfers (each holds curl's receive buffer);
    // later transfers make new ones. From any thread.
    void release_spare_handles();

    struct Core;

private:
    explicit Engine(EngineSettings settings);
    Core& pick_core();
    EngineSettings settings_;
    std::vector<std::unique_ptr<Core>> cores_;
    std::atomic<std::size_t> next_core_{0};
    friend class Transfer;
    friend class TransferHandle;
    friend class BodyStream;
    friend class PendingResponse;
};

// Buffered bytes ahead of the reader beyond which the transfer pauses.
inline constexpr std::size_t kBodyHighWater = 256 * 1024;
// Response heads larger than this abort the request.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;

}  // namespace qvn::upstream::engine
