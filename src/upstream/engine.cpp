#include "upstream/engine.hpp"

#include "base/ascii.hpp"
#include "base/fifo.hpp"
#include "base/socket_address.hpp"
#include "rt/lazy_timer.hpp"
#include "rt/park.hpp"
#include "rt/tracked.hpp"
#include "upstream/curl_multi.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace qvn::upstream::engine {

namespace {

// A single pending completion, armed on the strand and completed through the waiter's own
// executor. While armed it keeps that executor's work count up, so an io_context does not run
// out of work under a waiting coroutine.
template <typename Result>
class Waiter {
public:
    using Handler = asio::any_completion_handler<void(Result)>;

    bool armed() const { return handler_.has_value(); }
    std::uint64_t serial() const { return serial_; }

    void arm(Handler handler, std::uint64_t serial, const asio::any_io_executor& fallback) {
        // Asio 1.81's move assignment of any_completion_handler wraps the handler in itself;
        // only its move constructor is used here.
        handler_.emplace(std::move(handler));
        serial_ = serial;
        auto executor = asio::get_associated_executor(*handler_, asio::any_completion_executor(fallback));
        work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    }

    // Completes on the handler's executor, never inline (completions come from inside curl's
    // callbacks): posted to the core's executor and dispatched from there, which runs it in
    // place when the waiter lives on the core's own worker.
    void complete(Result result, const asio::any_io_executor& fallback) {
        if (!handler_) return;
        Handler handler(std::move(*handler_));
        handler_.reset();
        auto work = std::move(work_);
        work_ = asio::any_completion_executor();
        asio::post(fallback, [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::dispatch(asio::bind_executor(
                executor, [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
                    asio::get_associated_cancellation_slot(handler).clear();
                    std::move(handler)(std::move(result));
                }));
        });
    }

    void drop() {
        handler_.reset();
        work_ = asio::any_completion_executor();
    }

private:
    std::optional<Handler> handler_;
    asio::any_completion_executor work_;
    std::uint64_t serial_ = 0;
};

struct HeadData {
    std::uint16_t status = 0;
    http::Headers headers;
};
using HeadWait = std::expected<HeadData, http::HttpError>;
using BodyWait = std::optional<BodyRead>;

http::HttpError simple_error(http::ErrorKind kind, std::string outer, std::string inner = {}) {
    http::HttpError error;
    error.kind = kind;
    error.causes.push_back({std::move(outer), false});
    if (!inner.empty()) error.causes.push_back({std::move(inner), false});
    return error;
}

http::HttpError head_taken_error() {
    return simple_error(http::ErrorKind::other, "the response head was already taken");
}

http::HttpError deadline_error() {
    http::HttpError error = simple_error(http::ErrorKind::other, "operation timed out",
                                         "the response did not arrive before the deadline");
    error.timeout = true;
    return error;
}

http::HttpError cancelled_error() { return simple_error(http::ErrorKind::other, "operation was cancelled"); }

bool is_connect_code(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

http::ErrorKind kind_of(CURLcode code, bool head_done) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
            return http::ErrorKind::builder;
        case CURLE_TOO_MANY_REDIRECTS:
            return http::ErrorKind::redirect;
        case CURLE_BAD_CONTENT_ENCODING:
            return http::ErrorKind::decode;
        default:
            return head_done ? http::ErrorKind::body : http::ErrorKind::request;
    }
}

std::string pinned_entry(std::string_view host, std::uint16_t port, const std::vector<asio::ip::address>& addresses) {
    // "+" lets the entry age out of curl's DNS cache like a looked-up one.
    std::string entry = "+";
    entry.append(host);
    entry += ':';
    entry += std::to_string(port);
    entry += ':';
    bool first = true;
    for (const auto& address : addresses) {
        if (!first) entry += ',';
        first = false;
        if (address.is_v6()) {
            entry += '[';
            entry += address.to_v6().to_string();
            entry += ']';
        } else {
            entry += address.to_string();
        }
    }
    return entry;
}

std::optional<std::uint16_t> status_of_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(space + 1);
    if (rest.size() < 3) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + 3, value);
    if (ec != std::errc() || end != rest.data() + 3) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::atomic<std::uint64_t> g_serial{1};

}  // namespace

struct SocketEntry {
    SocketEntry(asio::any_io_executor executor, std::uint64_t serial, bool borrowed)
        : descriptor(executor), serial(serial), borrowed(borrowed) {}
    // A borrowed descriptor is curl's own, closed by on_close_socket once this entry has let it
    // go; it leaves the reactor here but stays open.
    ~SocketEntry() {
        if (borrowed && descriptor.is_open()) descriptor.release();
    }
    SocketEntry(const SocketEntry&) = delete;
    SocketEntry& operator=(const SocketEntry&) = delete;
    // curl's descriptor when curl opened it through Transfer::on_open_socket, else a duplicate
    // of it, ours to close.
    asio::posix::stream_descriptor descriptor;
    std::uint64_t serial;
    bool borrowed;
    int want = 0;
    bool reading = false;
    bool writing = false;
};

// One multi handle and what drives it, on one executor. A runtime gives one core per worker:
// a request starts on the core of the worker it runs on, so its transfer's socket events, its
// curl callbacks and its waiter all stay on that thread (the strand then never hands over).
struct Engine::Core {
    Core(Engine& owner, asio::any_io_executor executor)
        : engine(&owner), executor(executor), strand(rt::new_strand(executor)), timer(strand) {
        if (const auto* plain = executor.target<asio::io_context::executor_type>()) context = &plain->context();
    }
    // Whether the calling thread is running this core's io_context (a worker's own core).
    bool here() const { return context != nullptr && context->get_executor().running_in_this_thread(); }

    Engine* engine;
    asio::any_io_executor executor;
    asio::io_context* context = nullptr;
    // A strand of the worker's own executor (it fits inside an any_io_executor: arming a timer or
    // a socket wait on it allocates nothing).
    asio::any_io_executor strand;
    CURLM* multi = nullptr;
    // curl's timeout moves at every transfer's start and end and rarely passes: one pending wait
    // serves every move, instead of a cancelled wait (and often a new timer expiry in the
    // reactor, a system call) each time.
    rt::LazyTimer timer;
    bool timeout_posted = false;  // a zero curl timeout waits in the strand's queue

    // Finished easy handles, reset, for the next transfer (any thread may take one).
    CURL* take_easy() {
        {
            std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                CURL* easy = spare.back();
                spare.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* easy) {
        curl_easy_reset(easy);
        {
            std::lock_guard lock(spare_mutex);
            if (spare.size() < kSpareEasyHandles) {
                spare.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }
    static constexpr std::size_t kSpareEasyHandles = 64;
    std::mutex spare_mutex;
    std::vector<CURL*> spare;
    std::unordered_map<curl_socket_t, std::unique_ptr<SocketEntry>> sockets;
    // Sockets curl opened through Transfer::on_open_socket and closes through on_close_socket:
    // their entries outlive a transfer, so that a connection curl keeps for the next request is
    // not registered with the reactor all over again.
    std::unordered_set<curl_socket_t> opened;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    bool closing = false;
};

// One request: its curl handle, what curl has delivered so far and who waits for it. Every
// member past construction is touched on the engine's strand only.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(std::shared_ptr<Engine> engine, Engine::Core& core)
        : engine_(std::move(engine)), core_(&core), wait_timer_(core.strand) {}
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void build(RequestSpec spec);
    void launch();
    void abort();

    void request_head(Waiter<HeadWait>::Handler handler, Clock::time_point deadline, std::uint64_t serial);
    void request_body(Waiter<BodyWait>::Handler handler, Clock::time_point deadline, std::uint64_t serial);
    // The next body item when it is buffered and no read waits, taken on the core's own worker
    // thread (no other thread runs the strand there); nothing otherwise.
    std::optional<BodyRead> take_ready();
    // Readiness for take_ready, on the core's own worker thread only (as take_ready).
    bool keep_readable_waker(std::function<void()> waker);
    bool arm_readable();
    void drop_readable_waker();
    void cancel_wait(std::uint64_t serial);
    void finish(CURLcode code);

    asio::any_io_executor& strand() { return core_->strand; }
    const asio::any_io_executor& executor() const { return core_->executor; }

    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_write(char* data, size_t size, size_t count, void* user);
    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
    // CLOSESOCKETDATA is the transfer's core: curl may close a connection long after the
    // transfer that opened it has ended.
    static int on_close_socket(void* user, curl_socket_t fd);

private:
    asio::awaitable<void> resolve_then_attach();
    void attach();
    void fail(http::HttpError error);
    void deliver_head();
    void deliver_body();
    // The oldest buffered chunk, else the end or the failure once finished; nothing meanwhile.
    std::optional<BodyRead> pop_body_item();
    void maybe_resume();
    // Whether the calling thread is the core's own worker, where the strand runs and nothing
    // else does: the transfer's state may be touched in place.
    bool on_own_thread() const;
    // Calls the armed readable waker, disarmed first, when take_ready would give an item.
    void signal_readable();
    void drop_readable_waker_now();
    // Once the final head is in and curl has sent the whole request body, nothing sends it again
    // (no redirects, no retries past a response): a stream that runs for minutes does not keep it.
    void release_sent_body();
    void arm_timer(Clock::time_point deadline, std::uint64_t serial);
    http::HttpError error_of(CURLcode code) const;

    std::shared_ptr<Engine> engine_;
    Engine::Core* core_;  // owned by the engine
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_slist* resolve_list_ = nullptr;
    std::optional<http::Url> url_;
    std::string body_;
    std::array<char, CURL_ERROR_SIZE> errbuf_{};

    std::shared_ptr<const http::Resolver> resolver_;
    std::function<std::string(const http::ResolveError&)> resolve_error_text_;
    std::string resolve_host_;
    std::uint16_t resolve_port_ = 0;

    bool attached_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    bool refused_dial_ = false;
    bool head_overflow_ = false;
    std::optional<http::HttpError> failure_;

    bool head_done_ = false;
    bool head_taken_ = false;
    std::uint16_t status_ = 0;
    http::Headers headers_;
    std::size_t head_bytes_ = 0;

    fifo::Queue<std::string> chunks_;
    std::size_t buffered_ = 0;
    bool paused_ = false;

    Waiter<HeadWait> head_waiter_;
    Waiter<BodyWait> body_waiter_;
    // Called once per arming when an item becomes takeable (the consumer reads in place).
    std::function<void()> readable_waker_;
    bool readable_armed_ = false;
    asio::steady_timer wait_timer_;
    std::uint64_t cancelled_serial_ = 0;
};

namespace {

void process_done(Engine::Core& core);

void socket_action(Engine::Core& core, curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(core.multi, socket, events, &running);
    process_done(core);
}

void process_done(Engine::Core& core) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(core.multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        auto it = core.active.find(easy);
        if (it == core.active.end()) continue;
        auto transfer = it->second;
        transfer->finish(code);
    }
}

void arm_socket(const std::shared_ptr<Engine>& engine, Engine::Core& core, SocketEntry& entry, curl_socket_t fd);

void on_socket_ready(const std::weak_ptr<Engine>& weak, Engine::Core* core_ptr, curl_socket_t fd, std::uint64_t serial,
                     int direction, const boost::system::error_code& ec) {
    auto engine = weak.lock();
    if (!engine) return;
    auto& core = *core_ptr;  // owned by the engine
    auto it = core.sockets.find(fd);
    if (it == core.sockets.end() || it->second->serial != serial) return;
    SocketEntry& entry = *it->second;
    if (direction == CURL_CSELECT_IN) entry.reading = false;
    else entry.writing = false;
    if (ec == asio::error::operation_aborted) return;
    int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!ec && (entry.want & wanted) == 0) return;
    socket_action(core, fd, ec ? CURL_CSELECT_ERR : direction);
    auto again = core.sockets.find(fd);
    if (again != core.sockets.end() && again->second->serial == serial) arm_socket(engine, core, *again->second, fd);
}

void arm_socket(const std::shared_ptr<Engine>& engine, Engine::Core& core, SocketEntry& entry, curl_socket_t fd) {
    std::weak_ptr<Engine> weak = engine;
    Engine::Core* core_ptr = &core;
    if ((entry.want & CURL_POLL_IN) && !entry.reading) {
        entry.reading = true;
        entry.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::bind_executor(core.strand, [weak, core_ptr, fd, serial = entry.serial](auto ec) {
                                        on_socket_ready(weak, core_ptr, fd, serial, CURL_CSELECT_IN, ec);
                                    }));
    }
    if ((entry.want & CURL_POLL_OUT) && !entry.writing) {
        entry.writing = true;
        entry.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                    asio::bind_executor(core.strand, [weak, core_ptr, fd, serial = entry.serial](auto ec) {
                                        on_socket_ready(weak, core_ptr, fd, serial, CURL_CSELECT_OUT, ec);
                                    }));
    }
}

int on_curl_socket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
    auto& core = *static_cast<Engine::Core*>(user);
    auto* entry = static_cast<SocketEntry*>(socketp);
    if (what == CURL_POLL_REMOVE) {
        auto it = core.sockets.find(fd);
        if (it == core.sockets.end() || it->second.get() != entry) return 0;
        if (core.closing || !core.opened.contains(fd)) {
            core.sockets.erase(it);
            return 0;
        }
        // A connection curl may keep for a later request: the entry stays until the socket is
        // closed. Waits still queued end unheard (a new serial).
        SocketEntry& kept = *it->second;
        kept.want = 0;
        kept.reading = false;
        kept.writing = false;
        kept.serial = g_serial.fetch_add(1);
        boost::system::error_code ignored;
        kept.descriptor.cancel(ignored);
        return 0;
    }
    if (core.closing) return 0;
    if (entry == nullptr) {
        auto kept = core.sockets.find(fd);
        if (kept != core.sockets.end() && core.opened.contains(fd)) {
            // A kept connection taken up again: still open, so still the same socket.
            entry = kept->second.get();
        } else {
            // A descriptor curl has not shown us before; an entry left under the same number
            // belonged to a socket that is gone.
            core.sockets.erase(fd);
            // A socket opened through on_open_socket is closed through on_close_socket, which
            // drops its entry first: the entry can wait on curl's own descriptor. Any other is
            // watched through a duplicate, so that curl closing it never leaves the reactor
            // with a number reused under it.
            const bool borrowed = core.opened.contains(fd);
            int native = fd;
            if (!borrowed) {
                native = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (native < 0) return -1;
            }
            auto created = std::make_unique<SocketEntry>(core.strand, g_serial.fetch_add(1), borrowed);
            boost::system::error_code ec;
            created->descriptor.assign(native, ec);
            if (ec) {
                if (!borrowed) ::close(native);
                return -1;
            }
            entry = created.get();
            core.sockets.emplace(fd, std::move(created));
        }
        curl_multi_assign(core.multi, fd, entry);
    }
    entry->want = what;
    arm_socket(core.engine->shared_from_this(), core, *entry, fd);
    return 0;
}

int on_curl_timer(CURLM*, long timeout_ms, void* user) {
    auto& core = *static_cast<Engine::Core*>(user);
    if (core.closing) return 0;
    core.timer.disarm();
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
        // "At once": queued behind what runs now, without a trip through the timer queue.
        if (core.timeout_posted) return 0;
        core.timeout_posted = true;
        std::weak_ptr<Engine> weak = core.engine->shared_from_this();
        Engine::Core* core_ptr = &core;
        asio::post(core.strand, [weak, core_ptr] {
            auto engine = weak.lock();
            if (!engine) return;
            core_ptr->timeout_posted = false;
            socket_action(*core_ptr, CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
    core.timer.arm(rt::Clock::now() + std::chrono::milliseconds(timeout_ms));
    return 0;
}

// Rung URLs repeat from request to request, so each thread keeps the last few it parsed: a
// copy of a parsed URL costs a small part of parsing and checking the text again.
std::expected<http::Url, std::string> parse_url_kept(std::string_view text) {
    struct Kept {
        std::string text;
        http::Url url;
    };
    constexpr std::size_t kLongestKept = 2048;
    thread_local std::array<std::optional<Kept>, 8> kept;
    thread_local std::size_t next = 0;
    for (const auto& entry : kept) {
        if (!entry || entry->text != text) continue;
        http::Url copy = entry->url;
        if (copy.handle() != nullptr) return copy;
        break;  // the copy ran out of memory: parse as if nothing were kept
    }
    auto parsed = http::Url::parse(text);
    if (parsed && text.size() <= kLongestKept) {
        kept[next].emplace(Kept{std::string(text), *parsed});
        next = (next + 1) % kept.size();
    }
    return parsed;
}

}  // namespace

// --- Transfer ---------------------------------------------------------------------------

Transfer::~Transfer() {
    if (easy_ != nullptr) {
        if (attached_) curl_multi_remove_handle(core_->multi, easy_);
        curl_easy_cleanup(easy_);
    }
    curl_slist_free_all(header_list_);
    curl_slist_free_all(resolve_list_);
}

void Transfer::build(RequestSpec spec) {
    const EngineSettings& settings = engine_->settings();
    if (spec.parsed) {
        url_ = std::move(spec.parsed);
    } else {
        auto parsed = parse_url_kept(spec.url_text);
        if (!parsed) {
            fail(simple_error(http::ErrorKind::builder, "builder error", parsed.error()));
            return;
        }
        url_ = std::move(*parsed);
    }

    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& header : spec.headers) {
        // The header's own text stays out of the error: values are credentials.
        if (!http::valid_header_name(header.name)) {
            fail(simple_error(http::ErrorKind::builder, "builder error", "invalid HTTP header name"));
            return;
        }
        if (!http::valid_header_value(header.value)) {
            fail(simple_error(http::ErrorKind::builder, "builder error", "failed to parse header value"));
            return;
        }
        if (ascii::iequals(header.name, "content-type")) has_content_type = true;
        if (ascii::iequals(header.name, "expect")) has_expect = true;
    }

    easy_ = core_->take_easy();
    if (easy_ == nullptr) {
        fail(simple_error(http::ErrorKind::builder, "builder error", "out of memory"));
        return;
    }

    auto append = [this](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list_, line.c_str());
        if (next == nullptr) return false;
        header_list_ = next;
        return true;
    };
    bool ok = true;
    for (const auto& header : spec.headers) {
        // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
        ok = ok && append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (!has_content_type) {
        // Without a type of our own, curl would claim a form body.
        ok = ok && append(spec.default_content_type ? "Content-Type: " + *spec.default_content_type
                                                    : std::string("Content-Type:"));
    }
    if (!has_expect) ok = ok && append("Expect:");
    if (!ok) {
        fail(simple_error(http::ErrorKind::builder, "builder error", "out of memory"));
        return;
    }

    body_ = std::move(spec.body);
    resolver_ = std::move(spec.resolver);
    resolve_error_text_ = std::move(spec.resolve_error_text);

    long connect_ms = static_cast<long>(std::max<std::int64_t>(1, settings.connect_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);  // credentials travel in the headers
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CURLU, url_->handle());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    // The body goes out as for a POST; only the request line names another method.
    if (spec.method == Method::patch) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);  // never to a proxy
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, core_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     settings.http2_prior_knowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
    // Waiting for a connection to learn whether it multiplexes is worth it only where HTTP/2 can
    // come out of it (TLS with ALPN, or prior knowledge). libcurl 7.88 releases a waiting
    // transfer only as another transfer to the host ends, so on a cleartext HTTP/1.1 URL a burst
    // of new requests would queue behind streams that may run for minutes.
    const bool may_multiplex = settings.http2_prior_knowledge || url_->scheme() == "https";
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, may_multiplex ? 1L : 0L);
    // libcurl 7.88 stalls an HTTP/2 stream whose receive buffer is smaller than a DATA frame, so
    // a smaller buffer is asked for only where the transfer cannot become HTTP/2.
    if (spec.receive_buffer != 0 && !may_multiplex) {
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(spec.receive_buffer));
    }
    // libcurl 7.88 fails every stream after the first on a prior-knowledge connection.
    if (settings.http2_prior_knowledge) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    // Small requests and SSE pieces go out at once (curl's default, stated here on purpose).
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    if (settings.ca_file) curl_easy_setopt(easy_, CURLOPT_CAINFO, settings.ca_file->c_str());
    if (!settings.use_environment_proxy) {
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    }

    if (resolver_) {
        std::string host = url_->host();
        if (!http::ip_literal(host)) {
            auto ascii = url_->ascii_host();
            auto port = url_->effective_port();
            if (!ascii || !port) {
                fail(simple_error(http::ErrorKind::builder, "builder error", "the URL host cannot be resolved"));
                return;
            }
            resolve_host_ = std::move(*ascii);
            resolve_port_ = *port;
        } else {
            resolver_.reset();
        }
    }
}

void Transfer::launch() {
    if (aborted_ || finished_) {
        deliver_head();
        return;
    }
    if (resolver_) {
        asio::co_spawn(strand(), [self = shared_from_this()]() { return self->resolve_then_attach(); },
                       asio::detached);
        return;
    }
    attach();
}

asio::awaitable<void> Transfer::resolve_then_attach() {
    auto resolved = co_await resolver_->resolve(resolve_host_);
    if (aborted_ || finished_) co_return;
    http::HttpError error;
    error.kind = http::ErrorKind::request;
    error.causes.push_back({"error trying to connect", true});
    if (!resolved) {
        error.causes.push_back(
            {resolve_error_text_ ? resolve_error_text_(resolved.error()) : resolved.error().message, false});
        fail(std::move(error));
        co_return;
    }
    if (resolved->empty()) {
        error.causes.push_back({"the host name resolved to no address", false});
        fail(std::move(error));
        co_return;
    }
    curl_slist* list = curl_slist_append(nullptr, pinned_entry(resolve_host_, resolve_port_, *resolved).c_str());
    if (list == nullptr) {
        fail(simple_error(http::ErrorKind::request, "out of memory"));
        co_return;
    }
    resolve_list_ = list;
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
    attach();
}

void Transfer::attach() {
    auto& core = *core_;
    if (core.closing) {
        fail(simple_error(http::ErrorKind::request, "the client is shutting down"));
        return;
    }
    CURLMcode rc = curl_multi_add_handle(core.multi, easy_);
    if (rc != CURLM_OK) {
        fail(simple_error(http::ErrorKind::request, "request failed", curl_multi_strerror(rc)));
        return;
    }
    attached_ = true;
    core.active.emplace(easy_, shared_from_this());
}

void Transfer::fail(http::HttpError error) {
    if (finished_) return;
    finished_ = true;
    failure_ = std::move(error);
    deliver_head();
    deliver_body();
    signal_readable();
}

void Transfer::finish(CURLcode code) {
    auto self = shared_from_this();
    auto& core = *core_;
    CURL* easy = easy_;
    if (attached_) {
        attached_ = false;
        curl_multi_remove_handle(core.multi, easy_);
        core.give_back(easy_);
        easy_ = nullptr;
    }
    core.active.erase(easy);
    if (finished_) return;
    finished_ = true;
    if (code != CURLE_OK) {
        failure_ = error_of(code);
    } else if (!head_done_) {
        failure_ = simple_error(http::ErrorKind::request, "request failed", "the connection closed before a response");
    }
    deliver_head();
    deliver_body();
    signal_readable();
}

void Transfer::abort() {
    aborted_ = true;
    head_waiter_.drop();
    body_waiter_.drop();
    wait_timer_.cancel();
    auto& core = *core_;
    CURL* easy = easy_;
    if (attached_) {
        attached_ = false;
        curl_multi_remove_handle(core.multi, easy_);
        core.give_back(easy_);
        easy_ = nullptr;
        core.active.erase(easy);
    }
    chunks_.clear();
    buffered_ = 0;
    // The consumer learns of the end; the waker goes with the consumer's interest.
    signal_readable();
    drop_readable_waker_now();
}

http::HttpError Transfer::error_of(CURLcode code) const {
    http::HttpError error;
    error.kind = kind_of(code, head_done_);
    error.timeout = code == CURLE_OPERATION_TIMEDOUT;
    bool connect = is_connect_code(code) || refused_dial_;
    error.causes.push_back({curl_easy_strerror(code), connect});
    std::string detail(errbuf_.data(), ::strnlen(errbuf_.data(), errbuf_.size()));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (head_overflow_) detail = "the response head exceeded " + std::to_string(kMaxHeadBytes) + " bytes";
    if (!detail.empty() && detail != error.causes.front().text) error.causes.push_back({std::move(detail), connect});
    if (refused_dial_) error.causes.push_back({engine_->settings().address_refusal_text, false});
    return error;
}

void Transfer::deliver_head() {
    if (!head_waiter_.armed()) return;
    wait_timer_.cancel();
    if (head_done_) {
        head_taken_ = true;
        head_waiter_.complete(HeadData{status_, std::move(headers_)}, executor());
    } else if (finished_) {
        head_waiter_.complete(std::unexpected(failure_.value_or(simple_error(http::ErrorKind::request, "request failed"))),
                              executor());
    }
}

std::optional<BodyRead> Transfer::pop_body_item() {
    if (!chunks_.empty()) {
        std::string chunk = chunks_.pop_front();
        buffered_ -= chunk.size();
        return BodyRead(std::move(chunk));
    }
    if (!finished_) return std::nullopt;
    if (failure_) return BodyRead(std::unexpected(*failure_));
    return BodyRead(std::optional<std::string>());
}

void Transfer::deliver_body() {
    if (!body_waiter_.armed()) return;
    auto item = pop_body_item();
    if (!item) return;
    wait_timer_.cancel();
    body_waiter_.complete(std::move(*item), executor());
}

void Transfer::release_sent_body() {
    if (body_.empty() || !head_done_ || easy_ == nullptr) return;
    curl_off_t sent = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return;
    if (sent < 0 || static_cast<std::uint64_t>(sent) < body_.size()) return;
    std::string().swap(body_);
}

void Transfer::maybe_resume() {
    if (!paused_ || !attached_ || buffered_ > kBodyHighWater / 2) return;
    paused_ = false;
    // May hand over the held chunk at once (through on_write) and pause again.
    curl_easy_pause(easy_, CURLPAUSE_CONT);
    process_done(*core_);
}

void Transfer::arm_timer(Clock::time_point deadline, std::uint64_t serial) {
    if (deadline == Clock::time_point::max()) return;
    wait_timer_.expires_at(deadline);
    std::weak_ptr<Transfer> weak = shared_from_this();
    wait_timer_.async_wait(asio::bind_executor(strand(), [weak, serial](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        auto self = weak.lock();
        if (!self) return;
        if (self->head_waiter_.armed() && self->head_waiter_.serial() == serial) {
            self->head_waiter_.complete(std::unexpected(deadline_error()), self->executor());
        } else if (self->body_waiter_.armed() && self->body_waiter_.serial() == serial) {
            self->body_waiter_.complete(std::nullopt, self->executor());
        }
    }));
}

void Transfer::request_head(Waiter<HeadWait>::Handler handler, Clock::time_point deadline, std::uint64_t serial) {
    head_waiter_.arm(std::move(handler), serial, executor());
    if (cancelled_serial_ == serial) {
        head_waiter_.complete(std::unexpected(cancelled_error()), executor());
        return;
    }
    if (head_taken_) {
        head_waiter_.complete(std::unexpected(head_taken_error()), executor());
        return;
    }
    if (head_done_ || finished_) {
        deliver_head();
        return;
    }
    if (Clock::now() >= deadline) {
        head_waiter_.complete(std::unexpected(deadline_error()), executor());
        return;
    }
    arm_timer(deadline, serial);
}

void Transfer::request_body(Waiter<BodyWait>::Handler handler, Clock::time_point deadline, std::uint64_t serial) {
    body_waiter_.arm(std::move(handler), serial, executor());
    if (cancelled_serial_ == serial) {
        body_waiter_.complete(BodyRead(std::unexpected(cancelled_error())), executor());
        return;
    }
    if (aborted_) {
        body_waiter_.complete(BodyRead(std::optional<std::string>()), executor());
        return;
    }
    if (!chunks_.empty() || finished_) {
        deliver_body();
        // Never from inside a curl callback: only a reader's request makes room.
        maybe_resume();
        return;
    }
    if (Clock::now() >= deadline) {
        body_waiter_.complete(std::nullopt, executor());
        return;
    }
    arm_timer(deadline, serial);
}

bool Transfer::on_own_thread() const {
    return core_->context != nullptr && rt::park::on_own_worker(*core_->context);
}

std::optional<BodyRead> Transfer::take_ready() {
    if (!on_own_thread()) return std::nullopt;
    if (body_waiter_.armed()) return std::nullopt;  // a read under way comes first
    if (aborted_) return BodyRead(std::optional<std::string>());
    auto item = pop_body_item();
    if (item) maybe_resume();
    return item;
}

bool Transfer::keep_readable_waker(std::function<void()> waker) {
    if (!waker || !on_own_thread()) return false;
    readable_waker_ = std::move(waker);
    readable_armed_ = false;
    return true;
}

bool Transfer::arm_readable() {
    if (!readable_waker_ || !on_own_thread()) return false;
    readable_armed_ = true;
    // An item that came before the arming is not missed.
    signal_readable();
    return true;
}

void Transfer::drop_readable_waker() {
    if (on_own_thread()) drop_readable_waker_now();
}

void Transfer::drop_readable_waker_now() {
    readable_armed_ = false;
    readable_waker_ = nullptr;
}

void Transfer::signal_readable() {
    if (!readable_armed_ || body_waiter_.armed()) return;
    if (!aborted_ && !finished_ && chunks_.empty()) return;
    readable_armed_ = false;
    // Never waits and never comes back here (a waker only sets what its consumer waits on).
    readable_waker_();
}

void Transfer::cancel_wait(std::uint64_t serial) {
    if (head_waiter_.armed() && head_waiter_.serial() == serial) {
        wait_timer_.cancel();
        head_waiter_.complete(std::unexpected(cancelled_error()), executor());
    } else if (body_waiter_.armed() && body_waiter_.serial() == serial) {
        wait_timer_.cancel();
        body_waiter_.complete(BodyRead(std::unexpected(cancelled_error())), executor());
    } else {
        // The request has not reached the strand yet.
        cancelled_serial_ = serial;
    }
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    self->head_bytes_ += length;
    if (self->head_done_) return length;  // trailers
    if (self->head_bytes_ > kMaxHeadBytes) {
        self->head_overflow_ = true;
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        // A new head: an informational one before it is forgotten.
        self->headers_ = http::Headers();
        long code = 0;
        auto status = status_of_line(line);
        if (!status) {
            curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
            status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 999));
        }
        self->status_ = *status;
        return length;
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    if (trimmed.empty()) {
        if (self->status_ >= 100 && self->status_ < 200 && self->status_ != 101) return length;
        self->head_done_ = true;
        self->release_sent_body();
        self->deliver_head();
        return length;
    }
    if ((trimmed.front() == ' ' || trimmed.front() == '\t') && !self->headers_.empty()) {
        // An obsolete folded line continues the previous value.
        self->headers_.extend_last(trim_ows(trimmed));
        return length;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return length;
    self->headers_.append(std::string(trim_ows(trimmed.substr(0, colon))), std::string(trim_ows(trimmed.substr(colon + 1))));
    return length;
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (self->aborted_) return 0;
    if (!self->head_done_) {
        self->head_done_ = true;
        self->deliver_head();
    }
    self->release_sent_body();
    if (self->buffered_ >= kBodyHighWater) {
        // curl keeps this chunk and offers it again after curl_easy_pause(CONT).
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->chunks_.emplace_back(data, length);
    self->buffered_ += length;
    self->deliver_body();
    self->signal_readable();
    return length;
}

curl_socket_t Transfer::on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Transfer*>(user);
    const auto& check = self->engine_->settings().address_check;
    if (purpose == CURLSOCKTYPE_IPCXN && check) {
        // curl's address storage is as long as `addrlen` says, beyond the `addr` member.
        auto ip = address ? socket_address::ip(&address->addr, address->addrlen) : std::nullopt;
        if (!ip || !check(*ip)) {
            self->refused_dial_ = true;
            return CURL_SOCKET_BAD;
        }
    }
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) self->core_->opened.insert(fd);
    return fd;
}

int Transfer::on_close_socket(void* user, curl_socket_t fd) {
    auto& core = *static_cast<Engine::Core*>(user);
    core.opened.erase(fd);
    core.sockets.erase(fd);  // our entry first, so that the number is not reused under it
    return ::close(fd) == 0 ? 0 : 1;
}

// --- handles ----------------------------------------------------------------------------

TransferHandle& TransferHandle::operator=(TransferHandle&& other) noexcept {
    if (this != &other) {
        reset();
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

TransferHandle::~TransferHandle() { reset(); }

void TransferHandle::reset() {
    if (!transfer_) return;
    auto transfer = std::move(transfer_);
    transfer_.reset();
    auto& strand = transfer->strand();
    asio::post(strand, [transfer = std::move(transfer)]() { transfer->abort(); });
}

namespace {

// One wait on the transfer's strand (head or body, by the request member), cancellable through the
// caller's slot.
template <typename Wait, typename Token>
auto async_wait(std::shared_ptr<Transfer> transfer, Clock::time_point deadline,
                void (Transfer::*request)(typename Waiter<Wait>::Handler, Clock::time_point, std::uint64_t),
                Token&& token) {
    return asio::async_initiate<Token, void(Wait)>(
        [transfer, deadline, request](auto handler) {
            std::uint64_t serial = g_serial.fetch_add(1);
            // The erased handler puts a cancellation state of its own on the caller's slot;
            // ours goes on the slot it exposes.
            typename Waiter<Wait>::Handler erased(std::move(handler));
            auto slot = asio::get_associated_cancellation_slot(erased);
            if (slot.is_connected()) {
                std::weak_ptr<Transfer> weak = transfer;
                auto strand = transfer->strand();
                slot.assign([weak, strand, serial](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    asio::post(strand, [weak, serial]() {
                        if (auto self = weak.lock()) self->cancel_wait(serial);
                    });
                });
            }
            // Completions are always posted, so the request may run inline when the caller is
            // on the transfer's thread.
            asio::dispatch(transfer->strand(), [transfer, deadline, serial, request, erased = std::move(erased)]() mutable {
                ((*transfer).*request)(std::move(erased), deadline, serial);
            });
        },
        token);
}

template <typename Token>
auto async_head(std::shared_ptr<Transfer> transfer, Clock::time_point deadline, Token&& token) {
    return async_wait<HeadWait>(std::move(transfer), deadline, &Transfer::request_head, std::forward<Token>(token));
}

template <typename Token>
auto async_body(std::shared_ptr<Transfer> transfer, Clock::time_point deadline, Token&& token) {
    return async_wait<BodyWait>(std::move(transfer), deadline, &Transfer::request_body, std::forward<Token>(token));
}

}  // namespace

namespace {

// The body of a transfer of this engine; dropping it aborts the transfer.
class TransferBody final : public BodySource {
public:
    explicit TransferBody(TransferHandle handle) : handle_(std::move(handle)) {}
    asio::awaitable<std::optional<BodyRead>> read_until(Clock::time_point deadline) override {
        if (!handle_) co_return BodyRead(std::optional<std::string>());
        co_return co_await async_body(handle_.get(), deadline, asio::use_awaitable);
    }
    std::optional<BodyRead> try_read() override {
        if (!handle_) return BodyRead(std::optional<std::string>());
        return handle_.get()->take_ready();
    }
    bool keep_readable_waker(std::function<void()> waker) override {
        return handle_ && handle_.get()->keep_readable_waker(std::move(waker));
    }
    bool arm_readable() override { return handle_ && handle_.get()->arm_readable(); }
    void drop_readable_waker() override {
        if (handle_) handle_.get()->drop_readable_waker();
    }

private:
    TransferHandle handle_;
};

}  // namespace

asio::awaitable<HeadResult> PendingResponse::head(Clock::time_point deadline) {
    if (!handle_) co_return std::unexpected(head_taken_error());
    auto waited = co_await async_head(handle_.get(), deadline, asio::use_awaitable);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    co_return Response{waited->status, std::move(waited->headers),
                       BodyStream(std::make_unique<TransferBody>(std::move(handle_)))};
}

asio::awaitable<BodyRead> BodyStream::read() {
    if (!source_) co_return BodyRead(std::optional<std::string>());
    auto waited = co_await source_->read_until(Clock::time_point::max());
    if (!waited) co_return BodyRead(std::optional<std::string>());
    co_return std::move(*waited);
}

std::optional<BodyRead> BodyStream::try_read() {
    if (!source_) return BodyRead(std::optional<std::string>());
    return source_->try_read();
}

bool BodyStream::keep_readable_waker(std::function<void()> waker) {
    return source_ && source_->keep_readable_waker(std::move(waker));
}

bool BodyStream::arm_readable() { return source_ && source_->arm_readable(); }

void BodyStream::drop_readable_waker() {
    if (source_) source_->drop_readable_waker();
}

asio::awaitable<std::optional<BodyRead>> BodyStream::read_until(Clock::time_point deadline) {
    if (!source_) co_return BodyRead(std::optional<std::string>());
    co_return co_await source_->read_until(deadline);
}

// --- Engine -----------------------------------------------------------------------------

Engine::Engine(EngineSettings settings) : settings_(std::move(settings)) {}

Engine::~Engine() {
    for (auto& core : cores_) {
        core->closing = true;
        core->timer.cancel();
        if (core->multi != nullptr) curl_multi_cleanup(core->multi);
        core->multi = nullptr;
        core->sockets.clear();
        for (CURL* easy : core->spare) curl_easy_cleanup(easy);
        core->spare.clear();
    }
}

asio::any_io_executor Engine::executor() const { return cores_.front()->executor; }

void Engine::release_spare_handles() {
    for (auto& core : cores_) {
        std::vector<CURL*> spare;
        {
            std::lock_guard lock(core->spare_mutex);
            spare.swap(core->spare);
        }
        for (CURL* easy : spare) curl_easy_cleanup(easy);
    }
}

std::expected<std::shared_ptr<Engine>, std::string> Engine::create(asio::any_io_executor executor,
                                                                   EngineSettings settings) {
    std::vector<asio::any_io_executor> executors;
    executors.push_back(std::move(executor));
    return create(std::move(executors), std::move(settings));
}

std::expected<std::shared_ptr<Engine>, std::string> Engine::create(std::vector<asio::any_io_executor> executors,
                                                                   EngineSettings settings) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(std::string("libcurl failed to initialise: ") + curl_easy_strerror(global));
    if (executors.empty()) return std::unexpected(std::string("the transfer engine needs an executor"));
    std::shared_ptr<Engine> engine(new Engine(std::move(settings)));
    for (auto& executor : executors) {
        auto core = std::make_unique<Core>(*engine, std::move(executor));
        CURLM* multi = curl_multi::init_close_on_exec();
        if (multi == nullptr) return std::unexpected(std::string("libcurl failed to create a multi handle"));
        core->multi = multi;
        // The timer runs this only while the engine (its owner) lives, holding it meanwhile.
        Engine::Core* core_ptr = core.get();
        core->timer.on_expiry(std::weak_ptr<Engine>(engine),
                              [core_ptr] { socket_action(*core_ptr, CURL_SOCKET_TIMEOUT, 0); });
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &on_curl_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, core.get());
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &on_curl_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, core.get());
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max(1L, engine->settings_.max_idle_connections));
        engine->cores_.push_back(std::move(core));
    }
    return engine;
}

Engine::Core& Engine::pick_core() {
    for (auto& core : cores_)
        if (core->here()) return *core;
    return *cores_[next_core_.fetch_add(1, std::memory_order_relaxed) % cores_.size()];
}

PendingResponse Engine::start(RequestSpec spec) {
    Core& core = pick_core();
    auto transfer = std::make_shared<Transfer>(shared_from_this(), core);
    transfer->build(std::move(spec));
    // On the core's own thread the transfer is added at once; curl's callbacks only queue work.
    if (core.here()) asio::dispatch(core.strand, [transfer]() { transfer->launch(); });
    else asio::post(core.strand, [transfer]() { transfer->launch(); });
    return PendingResponse(TransferHandle(transfer));
}

}  // namespace qvn::upstream::engine
