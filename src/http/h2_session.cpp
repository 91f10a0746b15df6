#include "http/h2_session.hpp"

#include "base/ascii.hpp"
#include "http/h2_headers.hpp"
#include "rt/event.hpp"
#include "rt/lazy_timer.hpp"
#include "rt/park.hpp"
#include "rt/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qvn::http::h2_session {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int32_t kStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// A response piece is topped up with pieces already waiting up to this size.
constexpr std::size_t kCoalesceBytes = 64 * 1024;
// Frames produced while reading (resets, acknowledgements) wait for the writer up to this size;
// past it the reader stops until the client has taken them.
constexpr std::size_t kOutboxLimit = 256 * 1024;
// Resets a connection may cause, counted together whichever side sends them: a burst of this
// many, then this many a second (the figures nghttp2 applies to the client's own resets). Past
// them the connection is ended with GOAWAY.
constexpr double kResetBurst = 1000;
constexpr double kResetsPerSecond = 33;
// Ids of streams the server reset that are remembered: a client may still send trailers on
// them, which are ignored rather than taken for a stream id going backwards.
constexpr std::size_t kRememberedResets = 1024;
constexpr std::int64_t kMaxWindow = std::numeric_limits<std::int32_t>::max();
// An evicted session's GOAWAY has this long to be written before the socket closes without it.
constexpr auto kEvictedGoawayTime = std::chrono::milliseconds(250);

class Session;

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// The request body of one stream: DATA arrives on the session's strand, the handler reads it from
// its own. Window credit goes back to the client only as the handler takes bytes, so an unread
// body stays bounded by the stream window.
class StreamBody final : public BodySource {
public:
    // `continue_owed`: the client asked for "100 Continue" before it sends the body.
    StreamBody(std::weak_ptr<Session> session, asio::any_io_executor strand, std::int32_t id,
               std::optional<std::uint64_t> length, rt::Duration gap_timeout, bool continue_owed)
        : session_(std::move(session)),
          strand_(std::move(strand)),
          id_(id),
          length_(length),
          gap_timeout_(gap_timeout),
          continue_owed_(continue_owed) {}

    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max_bytes) override;
    std::optional<std::uint64_t> content_length() const override { return length_; }

    // Session side. push answers false when nobody reads any more: the bytes are to be consumed.
    bool push(const std::uint8_t* data, std::size_t len) {
        std::lock_guard lock(mutex_);
        if (discarding_) return false;
        chunks_.emplace_back(reinterpret_cast<const char*>(data), len);
        buffered_ += len;
        wake_locked();
        return true;
    }
    void finish() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        wake_locked();
    }
    void fail() {
        std::lock_guard lock(mutex_);
        if (!ended_) failed_ = true;
        wake_locked();
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // The stream closed (a reset, or the connection went): what was held is dropped, and a body
    // not read to its end fails, even one whose last bytes had arrived. Returns the bytes held
    // but never read (still owed to the connection window).
    std::size_t close() {
        std::deque<std::string> dropped;
        std::lock_guard lock(mutex_);
        discarding_ = true;
        if (!ended_ || !chunks_.empty()) failed_ = true;
        dropped.swap(chunks_);
        auto n = buffered_;
        buffered_ = 0;
        wake_locked();
        return n;
    }
    // Stops buffering; returns the bytes that were held but never read (still owed to the window).
    std::size_t discard() {
        std::deque<std::string> dropped;
        std::lock_guard lock(mutex_);
        discarding_ = true;
        dropped.swap(chunks_);
        auto n = buffered_;
        buffered_ = 0;
        return n;
    }

private:
    void wake_locked() {
        if (waiter_) {
            waiter_->wake();
            waiter_.reset();
        }
    }

    std::weak_ptr<Session> session_;
    asio::any_io_executor strand_;
    std::int32_t id_;
    std::optional<std::uint64_t> length_;
    rt::Duration gap_timeout_;
    mutable std::mutex mutex_;
    std::deque<std::string> chunks_;
    std::size_t buffered_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool discarding_ = false;
    // Cleared by the first read: the interim answer is asked for once, and only by a read.
    bool continue_owed_ = false;
    std::shared_ptr<rt::park::Ticket> waiter_;
};

struct Stream {
    std::int32_t id = 0;
    H2RequestHead request;
    std::shared_ptr<StreamBody> body;
    bool head = false;
    bool closed = false;
    // The handler has returned: its answer, whatever became of it, is the final one.
    bool answered = false;
    // The request's header block is complete (the stream carries a request).
    bool requested = false;
    // Its handler still ran when the stream closed (counted in the session's lingering handlers).
    bool lingering = false;
    // The handler: a task per stream on the connection's strand (handlers mostly wait; a strand of
    // their own only added two thread hops per request).
    asio::any_io_executor handler_executor;
    std::shared_ptr<asio::cancellation_signal> handler_signal;
    bool handler_running = false;
    // A whole response body.
    std::string whole;
    std::size_t whole_offset = 0;
    // A streamed response body: one piece at a time between the pump and nghttp2.
    std::string pending;
    std::size_t pending_offset = 0;
    bool out_eof = false;
    rt::Event drained;
    std::shared_ptr<asio::cancellation_signal> pump_signal;
    bool pump_running = false;
};

class Session final : public connection::Connection, public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<connection::ServerContext> context, connection::Registry::Guard guard,
            Peer peer)
        : socket_(std::move(socket)),
          idle_timer_(socket_.get_executor()),
          head_timer_(socket_.get_executor()),
          context_(std::move(context)),
          guard_(std::move(guard)),
          peer_(std::move(peer)) {}

    ~Session() override {
        if (session_) nghttp2_session_del(session_);
    }

    void begin(std::string initial) {
        guard_.attach(weak_from_this());
        asio::co_spawn(socket_.get_executor(), run(shared_from_this(), std::move(initial)), asio::detached);
    }

    void graceful_stop() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->closed_ || self->goaway_sent_ || !self->session_) return;
            self->goaway_sent_ = true;
            nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            self->kick();
        });
    }

    void abort() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shut(); });
    }

    // Claimed while no request was open, the session never counts one again (the streams of
    // those that arrive are refused): it closes, with GOAWAY when only refused streams are open
    // (an unfinished header block is dropped with the connection), and at once should the GOAWAY
    // not go out soon (a client that reads nothing) or have gone out already.
    void evict() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->closed_) return;
            const bool unfinished = std::any_of(self->streams_.begin(), self->streams_.end(),
                                                [](const auto& entry) { return !entry.second->closed; });
            if (unfinished) {
                self->shut();
                return;
            }
            self->close_idle();
            if (!self->closed_) self->idle_timer_.arm(rt::deadline_after(kEvictedGoawayTime));
        });
    }

    // Streams whose handler still runs are reset (their handlers cancelled, nothing answered);
    // streams already answering go on.
    void cut_unanswered() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            // A reset is only queued here: the streams close (and leave the map) once it is sent.
            for (auto& [id, stream] : self->streams_)
                if (stream->handler_running) self->cancel_unanswered(*stream);
        });
    }

    // From a body reader on any thread: the stream's body stopped arriving; it is reset, which
    // cancels its handler, and nothing is answered.
    void reset_stalled(std::int32_t id) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), id] {
            if (auto stream = self->find(id)) self->cancel_unanswered(*stream);
        });
    }

    // On the session's executor: resets a stream before its answer; the reset, once written,
    // cancels the handler.
    void cancel_unanswered(Stream& stream) {
        if (closed_ || !session_ || stream.closed) return;
        stream.closed = true;  // whatever the handler answers now is dropped
        own_resets_.insert(stream.id);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
        kick();
    }

    // On the session's executor: a response body that failed ends its stream with a reset
    // (a cancelled pump belongs to a stream already gone).
    void reset_failed_body(Stream& stream) {
        if (closed_ || !session_ || stream.closed) return;
        stream.closed = true;
        own_resets_.insert(stream.id);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        kick();
    }

    // From a body reader on any thread: the handler began to read a body the client holds back
    // until "100 Continue". The interim HEADERS goes out unless the stream has its answer or has
    // closed (a reset, the stop's cut, the connection's end) meanwhile.
    void send_continue(std::int32_t id) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), id] {
            if (self->closed_ || !self->session_) return;
            auto stream = self->find(id);
            if (!stream || stream->closed || stream->answered) return;
            static const std::string kStatus = ":status";
            static const std::string kContinue = "100";
            nghttp2_nv status = make_nv(kStatus, kContinue);
            if (nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, id, nullptr, &status, 1, nullptr) != 0) return;
            self->kick();
        });
    }

    // From a body reader on any thread: the handler took n bytes of the stream.
    void consumed(std::int32_t id, std::size_t n) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), id, n] {
            if (self->closed_ || !self->session_) return;
            if (self->streams_.contains(id)) nghttp2_session_consume(self->session_, id, n);
            else nghttp2_session_consume_connection(self->session_, n);
            self->kick();
        });
    }

private:
    asio::awaitable<void> run(std::shared_ptr<Session> self, std::string initial);
    asio::awaitable<void> read_loop(std::string initial);
    asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
    asio::awaitable<void> pump(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream,
                               std::unique_ptr<BodyStream> body);
    bool setup();
    void kick() { write_wanted_.set(); }
    void shut();
    // Called as streams come and go: without an open stream the idle timeout runs.
    void update_idle();
    void on_idle_timer();
    void on_head_timer();
    void close_idle();
    // Makes the frames nghttp2 has queued, for the writer: resets among them close their streams
    // now. False on a fatal error.
    bool flush();
    // Starts the handlers of the requests completed by the bytes just read, unless their stream
    // has closed meanwhile (a stream reset in the same read costs no handler and no host call) or
    // the connection is ending with an error.
    void launch_ready();
    // Takes one reset from the connection's budget; an empty budget ends the connection.
    void count_reset();
    void remember_reset(std::int32_t id);
    // Whether a SETTINGS frame just received raised a stream's send window past 2^31-1.
    bool settings_overflow(const nghttp2_settings& settings) const;
    void dispatch(const std::shared_ptr<Stream>& stream);
    void respond(const std::shared_ptr<Stream>& stream, std::exception_ptr error, Response response);
    void cancel_stream_work(Stream& stream);

    // nghttp2 callbacks
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                                  std::size_t len, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
    static ssize_t read_whole(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* data_flags, nghttp2_data_source* source, void*);
    static ssize_t read_streamed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source* source, void*);

    std::shared_ptr<Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    tcp::socket socket_;
    // Runs while no request is open.
    rt::LazyTimer idle_timer_;
    // Runs while a header block is unfinished (the head timeout).
    rt::LazyTimer head_timer_;
    std::shared_ptr<connection::ServerContext> context_;
    connection::Registry::Guard guard_;
    Peer peer_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    // Streams whose request completed in the bytes being read, their handlers not started yet.
    std::vector<std::shared_ptr<Stream>> ready_;
    // Streams in streams_ whose request head is complete.
    std::size_t requests_open_ = 0;
    // Handlers still running for streams already closed (cancelled, not yet done): while there
    // are as many as a connection may have open streams, the reader waits.
    std::size_t lingering_ = 0;
    rt::Event handler_done_;
    // Frames made for the writer by the reader's flush.
    std::string outbox_;
    rt::Event outbox_taken_;
    // The reset budget.
    double reset_tokens_ = kResetBurst;
    rt::Instant reset_refill_ = rt::Clock::now();
    bool reset_budget_spent_ = false;
    // Streams the server resets itself (a stalled body, a failed answer): not the client's doing.
    std::unordered_set<std::int32_t> own_resets_;
    std::deque<std::int32_t> reset_order_;
    std::unordered_set<std::int32_t> reset_ids_;
    std::int32_t last_client_stream_ = 0;
    // A header block began and its END_HEADERS has not come yet.
    bool header_block_open_ = false;
    // The error a fatal callback failure ends the connection with.
    std::uint32_t fatal_code_ = NGHTTP2_PROTOCOL_ERROR;
    // Before a SETTINGS frame is applied: the initial window in force and each open stream's
    // send window.
    std::uint32_t settings_initial_window_ = 65535;
    std::vector<std::int32_t> settings_windows_;
    rt::Event write_wanted_;
    rt::Event writer_done_;
    bool closed_ = false;
    bool goaway_sent_ = false;
};

asio::awaitable<std::expected<std::optional<std::string>, BodyError>> StreamBody::next(std::size_t max_bytes) {
    bool ask_continue = false;
    {
        std::lock_guard lock(mutex_);
        // A body already ended (or failed) needs no invitation.
        ask_continue = std::exchange(continue_owed_, false) && !ended_ && !failed_ && !discarding_;
    }
    if (ask_continue) {
        if (auto s = session_.lock()) s->send_continue(id_);
    }
    for (;;) {
        auto ticket = std::make_shared<rt::park::Ticket>();
        std::string out;
        {
            std::lock_guard lock(mutex_);
            if (!chunks_.empty()) {
                auto& front = chunks_.front();
                if (front.size() <= max_bytes) {
                    out = std::move(front);
                    chunks_.pop_front();
                } else {
                    out = front.substr(0, max_bytes);
                    front.erase(0, max_bytes);
                }
                buffered_ -= out.size();
            } else if (failed_) {
                co_return std::unexpected(BodyError::failed);
            } else if (ended_) {
                co_return std::optional<std::string>();
            } else {
                waiter_ = ticket;
            }
        }
        if (!out.empty()) {
            if (auto s = session_.lock()) s->consumed(id_, out.size());
            co_return std::optional<std::string>(std::move(out));
        }
        const auto deadline = rt::deadline_after(gap_timeout_);
        auto woken = co_await rt::with_deadline(rt::park::wait(ticket), deadline);
        if (woken && *woken) continue;
        // A wait cut by the deadline may also end as a cancelled wait: the clock tells them apart.
        if (!woken || rt::Clock::now() >= deadline) {
            {
                std::lock_guard lock(mutex_);
                if (waiter_ == ticket) waiter_.reset();
                // Bytes that came just as the wait ended are taken.
                if (!chunks_.empty() || ended_ || failed_) continue;
                failed_ = true;
            }
            if (auto s = session_.lock()) s->reset_stalled(id_);
            co_return std::unexpected(BodyError::failed);
        }
        {
            std::lock_guard lock(mutex_);
            if (waiter_ == ticket) waiter_.reset();
        }
        rt::park::throw_cancelled();
    }
}

bool Session::setup() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window credit is returned as handlers read, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, context_->h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(context_->header_limit)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self, std::string initial) {
    idle_timer_.on_expiry(self, [this] { on_idle_timer(); });
    head_timer_.on_expiry(self, [this] { on_head_timer(); });
    if (!setup()) {
        shut();
        co_return;
    }
    asio::co_spawn(socket_.get_executor(), write_loop(self), [self](std::exception_ptr) { self->writer_done_.set(); });
    update_idle();
    try {
        co_await read_loop(std::move(initial));
    } catch (const std::exception&) {
    }
    // The reader is done: nothing more can arrive. Let the writer send what it still can: the
    // frames the reader's last flush left it (a GOAWAY among them) and what nghttp2 still holds.
    if (!closed_ && outbox_.empty() && nghttp2_session_want_write(session_) == 0) shut();
    kick();
    co_await writer_done_.wait();
    shut();
}

asio::awaitable<void> Session::read_loop(std::string initial) {
    if (!initial.empty()) {
        auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size());
        if (rv < 0) {
            ready_.clear();
            nghttp2_session_terminate_session(session_, fatal_code_);
            co_return;
        }
        if (!flush()) {
            shut();
            co_return;
        }
        launch_ready();
        kick();
    }
    std::vector<std::uint8_t> buffer(kReadBuffer);
    while (!closed_) {
        if (nghttp2_session_want_read(session_) == 0) co_return;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
        if (ec) {
            closed_ = true;
            co_return;
        }
        auto rv = nghttp2_session_mem_recv(session_, buffer.data(), n);
        if (rv < 0) {
            ready_.clear();
            nghttp2_session_terminate_session(session_, fatal_code_);
            kick();
            co_return;
        }
        if (!flush()) {
            shut();
            co_return;
        }
        launch_ready();
        kick();
        // What one connection's streams hold before the application has them stays bounded: the
        // reader waits for the client to take what was made for it, and for the handlers of
        // closed streams to finish.
        while (!closed_ && outbox_.size() >= kOutboxLimit) {
            outbox_taken_.reset();
            co_await outbox_taken_.wait();
        }
        const std::size_t linger_cap = std::max<std::size_t>(context_->h2_max_concurrent_streams, 1);
        while (!closed_ && lingering_ >= linger_cap) {
            handler_done_.reset();
            co_await handler_done_.wait();
        }
    }
}

bool Session::flush() {
    while (outbox_.size() < kOutboxLimit) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        outbox_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (reset_budget_spent_) break;
    }
    if (reset_budget_spent_ && !goaway_sent_) {
        goaway_sent_ = true;
        ready_.clear();
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return true;
}

void Session::launch_ready() {
    auto ready = std::move(ready_);
    ready_.clear();
    // A connection error's GOAWAY already made (nghttp2 wants no more input): the connection
    // closes once it is written, so no answer could go out; no handler starts.
    if (nghttp2_session_want_read(session_) == 0) return;
    for (auto& stream : ready)
        if (!closed_ && !stream->closed) dispatch(stream);
}

void Session::count_reset() {
    if (reset_budget_spent_) return;
    const auto now = rt::Clock::now();
    const double elapsed = std::chrono::duration<double>(now - reset_refill_).count();
    reset_refill_ = now;
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + elapsed * kResetsPerSecond);
    if (reset_tokens_ >= 1) {
        reset_tokens_ -= 1;
        return;
    }
    reset_budget_spent_ = true;
}

void Session::remember_reset(std::int32_t id) {
    if (!reset_ids_.insert(id).second) return;
    reset_order_.push_back(id);
    if (reset_order_.size() > kRememberedResets) {
        reset_ids_.erase(reset_order_.front());
        reset_order_.pop_front();
    }
}

bool Session::settings_overflow(const nghttp2_settings& settings) const {
    std::int64_t initial = settings_initial_window_;
    std::vector<std::int64_t> windows(settings_windows_.begin(), settings_windows_.end());
    for (std::size_t i = 0; i < settings.niv; ++i) {
        if (settings.iv[i].settings_id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
        const std::int64_t next = settings.iv[i].value;
        for (auto& window : windows) {
            window += next - initial;
            if (window > kMaxWindow) return true;
        }
        initial = next;
    }
    return false;
}

asio::awaitable<void> Session::write_loop(std::shared_ptr<Session> self) {
    (void)self;
    std::string out;
    while (!closed_) {
        out.clear();
        // The reader's flush went first: its frames precede what is made now.
        out.swap(outbox_);
        outbox_taken_.set();
        while (out.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                shut();
                co_return;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (reset_budget_spent_ && !goaway_sent_) {
            goaway_sent_ = true;
            nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
            if (out.empty()) continue;
        }
        if (!out.empty()) {
            auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
            if (ec) {
                shut();
                co_return;
            }
            continue;
        }
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
            // Finished (GOAWAY exchanged and no stream left): close, which also ends the reader.
            shut();
            co_return;
        }
        write_wanted_.reset();
        co_await write_wanted_.wait();
    }
}

void Session::update_idle() {
    // A connection whose open streams carry no complete request is idle: it serves nothing, and
    // is among the first closed to make room for a new one.
    const bool idle = requests_open_ == 0 && !closed_;
    set_idle(idle);
    if (!idle) {
        idle_timer_.disarm();
        return;
    }
    if (!idle_timer_.armed()) idle_timer_.arm(rt::deadline_after(context_->idle_timeout));
}

void Session::on_idle_timer() {
    if (!closed_) close_idle();
}

// A header block left unfinished for the head timeout: closed without an answer, as an
// HTTP/1.1 head is.
void Session::on_head_timer() {
    if (!closed_ && header_block_open_) shut();
}

// GOAWAY, then the writer closes the connection once it is sent (no stream is left to finish).
// A peer that reads nothing more is closed at once.
void Session::close_idle() {
    if (closed_ || !session_) return;
    if (goaway_sent_) {
        shut();
        return;
    }
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    kick();
    // Should the GOAWAY not go out, the next expiry closes the socket.
    idle_timer_.disarm();
    update_idle();
}

void Session::shut() {
    if (!closed_) closed_ = true;
    set_idle(false);
    idle_timer_.cancel();
    head_timer_.cancel();
    ready_.clear();
    outbox_taken_.set();
    handler_done_.set();
    error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    auto streams = std::move(streams_);
    streams_.clear();
    requests_open_ = 0;
    for (auto& [id, stream] : streams) {
        stream->closed = true;
        if (stream->body) stream->body->close();
        cancel_stream_work(*stream);
    }
    kick();
}

void Session::cancel_stream_work(Stream& stream) {
    if (stream.handler_running && stream.handler_signal) {
        // The handler's cancellation is emitted on its executor.
        asio::post(stream.handler_executor,
                   [signal = stream.handler_signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    if (stream.pump_running && stream.pump_signal) {
        asio::post(socket_.get_executor(), [signal = stream.pump_signal] { signal->emit(asio::cancellation_type::terminal); });
    }
}

void Session::dispatch(const std::shared_ptr<Stream>& stream) {
    stream->head = stream->request.method == "HEAD";
    Request request(stream->request.method, stream->request.path, std::move(stream->request.headers), stream->body,
                    peer_, 20);
    stream->handler_executor = socket_.get_executor();
    stream->handler_signal = std::make_shared<asio::cancellation_signal>();
    stream->handler_running = true;
    asio::co_spawn(stream->handler_executor, context_->router->dispatch(std::move(request)),
                   asio::bind_cancellation_slot(
                       stream->handler_signal->slot(),
                       asio::bind_executor(socket_.get_executor(), [self = shared_from_this(), stream](
                                                                       std::exception_ptr error, Response response) mutable {
                           self->respond(stream, error, std::move(response));
                       })));
}

void Session::respond(const std::shared_ptr<Stream>& stream, std::exception_ptr error, Response response) {
    stream->handler_running = false;
    stream->answered = true;
    if (std::exchange(stream->lingering, false)) {
        --lingering_;
        handler_done_.set();
    }
    // The client left (and the handler was cancelled): the response, and any stream in it, is
    // dropped here, as is what the handler threw.
    if (closed_ || stream->closed) return;
    if (error) {
        std::string_view path(stream->request.path);
        response = context_->router->handler_failed(path.substr(0, path.find('?')), error);
    } else if (response.websocket) {
        response = Response::empty(500);
    }
    // The handler is done with the request body: what it left unread, and whatever still comes, is
    // dropped and credited back (a reset instead makes some clients drop the answer too).
    if (auto unread = stream->body->discard(); unread > 0) nghttp2_session_consume(session_, stream->id, unread);

    unsigned status = response.status;
    if (!valid_status(status) || status < 200) status = 500;
    const bool bodiless = stream->head || status == 204 || status == 304;
    // nghttp2 copies names and values during submission; these only have to live until then.
    auto fields = h2_response_fields(status, response.headers);
    std::unique_ptr<BodyStream> body = std::move(response.stream);
    nghttp2_data_provider provider{};
    bool has_data = false;
    if (!body) {
        if (status != 204 && status != 304) fields.emplace_back("content-length", std::to_string(response.body.size()));
        if (!bodiless && !response.body.empty()) {
            stream->whole = std::move(response.body);
            provider.source.ptr = stream.get();
            provider.read_callback = read_whole;
            has_data = true;
        }
    } else {
        // A stream that knows its length is framed like the same bytes given whole.
        if (auto size = body->exact_size(); size && status != 204 && status != 304)
            fields.emplace_back("content-length", std::to_string(*size));
        if (bodiless) body.reset();
    }
    if (body) {
        provider.source.ptr = stream.get();
        provider.read_callback = read_streamed;
        has_data = true;
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));
    if (nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), has_data ? &provider : nullptr) != 0) {
        own_resets_.insert(stream->id);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        kick();
        return;
    }
    if (body) {
        stream->pump_signal = std::make_shared<asio::cancellation_signal>();
        stream->pump_running = true;
        asio::co_spawn(socket_.get_executor(), pump(shared_from_this(), stream, std::move(body)),
                       asio::bind_cancellation_slot(stream->pump_signal->slot(),
                                                    [self = shared_from_this(), stream](std::exception_ptr error) {
                                                        stream->pump_running = false;
                                                        // A body that failed ends its stream with a
                                                        // reset rather than a clean end.
                                                        if (error) self->reset_failed_body(*stream);
                                                    }));
    }
    kick();
}

// Pulls the next piece only once nghttp2 took the previous one, which it does as the flow-control
// windows allow: a client that stops reading stops the producer.
asio::awaitable<void> Session::pump(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream,
                                    std::unique_ptr<BodyStream> body) {
    (void)self;
    for (;;) {
        while (stream->pending_offset < stream->pending.size()) {
            stream->drained.reset();
            co_await stream->drained.wait();
        }
        if (stream->closed || closed_) co_return;
        auto piece = co_await body->next();
        if (stream->closed || closed_) co_return;
        if (!piece) {
            body.reset();
            stream->out_eof = true;
            nghttp2_session_resume_data(session_, stream->id);
            kick();
            co_return;
        }
        // Pieces the producer has already made join this one: fewer, fuller DATA frames.
        while (piece->size() < kCoalesceBytes) {
            auto more = body->try_next();
            if (!more) break;
            *piece += *more;
        }
        if (piece->empty()) continue;
        stream->pending = std::move(*piece);
        stream->pending_offset = 0;
        nghttp2_session_resume_data(session_, stream->id);
        kick();
    }
}

int Session::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    auto* self = static_cast<Session*>(user);
    const bool end_headers = (hd->flags & NGHTTP2_FLAG_END_HEADERS) != 0;
    if (hd->type == NGHTTP2_HEADERS) {
        const std::int32_t id = hd->stream_id;
        if (id > 0 && id % 2 == 1) {
            if (id > self->last_client_stream_) {
                self->last_client_stream_ = id;
            } else if (!self->streams_.contains(id) && !self->reset_ids_.contains(id)) {
                // A new stream's id must be above every one the client opened before; trailers of
                // a stream the server reset are the only HEADERS a closed stream may still see.
                self->fatal_code_ = NGHTTP2_PROTOCOL_ERROR;
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        }
        if (!end_headers) {
            self->header_block_open_ = true;
            self->head_timer_.arm(rt::deadline_after(self->context_->header_timeout));
        }
    } else if (hd->type == NGHTTP2_CONTINUATION && end_headers) {
        self->header_block_open_ = false;
        self->head_timer_.disarm();
    } else if (hd->type == NGHTTP2_SETTINGS && (hd->flags & NGHTTP2_FLAG_ACK) == 0) {
        self->settings_initial_window_ =
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
        self->settings_windows_.clear();
        for (const auto& [id, stream] : self->streams_) {
            auto window = nghttp2_session_get_stream_remote_window_size(session, id);
            if (window >= 0) self->settings_windows_.push_back(window);
        }
    }
    return 0;
}

int Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
    self->remember_reset(frame->hd.stream_id);
    // A reset the client's frames caused costs the budget as the client's own resets do.
    if (self->own_resets_.erase(frame->hd.stream_id) == 0) self->count_reset();
    return 0;
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    self->streams_[stream->id] = stream;
    self->update_idle();
    return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Refuses (resets) a stream whose header list passes the limit.
    if (!take_h2_request_field(stream->request, n, v, self->context_->header_limit))
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) self->count_reset();
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
        self->settings_overflow(frame->settings)) {
        // A window past 2^31-1 is a connection error, not one per stream.
        self->fatal_code_ = NGHTTP2_FLOW_CONTROL_ERROR;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
        self->header_block_open_ = false;
        self->head_timer_.disarm();
    }
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto length = h2_declared_length(stream->request.headers);
        // As over HTTP/1.1: a client that sends `expect: 100-continue` (any case) may hold its
        // body back until it is invited; a request that ends with its HEADERS has none to invite.
        auto expect = stream->request.headers.first("expect");
        const bool continue_owed = !end_stream && expect && ascii::iequals(ascii::trim_blanks(*expect), "100-continue");
        // The first complete request makes the session busy, unless an eviction claimed it
        // first: the stream is refused (the client may retry it elsewhere) and the session closes.
        if (!self->claim_busy()) {
            stream->closed = true;
            self->own_resets_.insert(stream->id);
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        stream->body = std::make_shared<StreamBody>(self->weak_from_this(), self->socket_.get_executor(), stream->id,
                                                    length, self->context_->body_timeout, continue_owed);
        stream->requested = true;
        ++self->requests_open_;
        self->update_idle();
        self->ready_.push_back(stream);
        if (end_stream) stream->body->finish();
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream && stream->body) {
        stream->body->finish();
    }
    return 0;
}

int Session::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    auto stream = self->find(stream_id);
    if (!stream || !stream->body || !stream->body->push(data, len)) nghttp2_session_consume(session, stream_id, len);
    return 0;
}

int Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto stream = it->second;
    self->streams_.erase(it);
    if (stream->requested) --self->requests_open_;
    self->update_idle();
    stream->closed = true;
    if (stream->handler_running && !stream->lingering) {
        stream->lingering = true;
        ++self->lingering_;
    }
    if (stream->body) {
        if (auto unread = stream->body->close(); unread > 0) nghttp2_session_consume_connection(session, unread);
    }
    // A reset or a dropped connection: the handler and the body stream go at once.
    self->cancel_stream_work(*stream);
    return 0;
}

ssize_t Session::read_whole(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, stream->whole.size() - stream->whole_offset);
    std::memcpy(buf, stream->whole.data() + stream->whole_offset, n);
    stream->whole_offset += n;
    if (stream->whole_offset == stream->whole.size()) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        std::string().swap(stream->whole);
        stream->whole_offset = 0;
    }
    return static_cast<ssize_t>(n);
}

ssize_t Session::read_streamed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    if (stream->pending_offset < stream->pending.size()) {
        std::size_t n = std::min(length, stream->pending.size() - stream->pending_offset);
        std::memcpy(buf, stream->pending.data() + stream->pending_offset, n);
        stream->pending_offset += n;
        if (stream->pending_offset == stream->pending.size()) {
            stream->pending.clear();
            stream->pending_offset = 0;
            stream->drained.set();
        }
        return static_cast<ssize_t>(n);
    }
    if (stream->out_eof) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
}

}  // namespace

void start(tcp::socket socket, std::string initial, std::shared_ptr<connection::ServerContext> context,
           connection::Registry::Guard guard, Peer peer) {
    auto session = std::make_shared<Session>(std::move(socket), std::move(context), std::move(guard), std::move(peer));
    session->begin(std::move(initial));
}

}  // namespace qvn::http::h2_session
