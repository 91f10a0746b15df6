#include "http/h1_connection.hpp"

#include "base/ascii.hpp"
#include "http/h2_session.hpp"
#include "http/websocket.hpp"
#include "rt/event.hpp"
#include "rt/lazy_timer.hpp"
#include "rt/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

namespace qvn::http::h1_connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kBodyPiece = 64 * 1024;
// A streamed response piece is topped up with pieces already waiting up to this size.
constexpr std::size_t kCoalesceBytes = 64 * 1024;
// While a response runs, bytes the client sends ahead (a pipelined request) are kept up to this.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
// Closing with unread input resets the connection and can destroy the answer in flight; read
// and drop what is still coming for a moment first.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// An unfinished chunk-size line (with its extensions) or trailer section is held in the buffer
// until it ends; past this it is refused rather than buffered without end.
constexpr std::size_t kChunkMetadataLimit = 4 * 1024;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class Connection;

class Body final : public BodySource {
public:
    Body(std::weak_ptr<Connection> connection, std::optional<std::uint64_t> length, bool arrived)
        : connection_(std::move(connection)), length_(length), arrived_(arrived) {}
    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max_bytes) override;
    std::optional<std::uint64_t> content_length() const override { return length_; }
    bool arrived() const override { return arrived_; }

private:
    std::weak_ptr<Connection> connection_;
    std::optional<std::uint64_t> length_;
    // Fixed when the request is handed over (bytes only accumulate until the body is read).
    bool arrived_;
};

class Connection final : public connection::Connection, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<connection::ServerContext> context, connection::Registry::Guard guard)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), context_(std::move(context)), guard_(std::move(guard)) {}

    void begin() {
        guard_->attach(weak_from_this());
        timer_.on_expiry(weak_from_this(), [this] { on_timer(); });
        // A departing client or an abort cancels whatever the connection awaits: the handler,
        // or a pending next() of a streamed body, which is then destroyed as the frames unwind.
        // The handler holds the connection until the run has ended: the run's cancellation state
        // lives in cancel_'s slot, and a run that ends without ever suspending (the stop reached
        // the connection before its first step) is resumed once more, and touches that state,
        // after its frame (the connection's other owner) is gone.
        asio::co_spawn(socket_.get_executor(), run(shared_from_this()),
                       asio::bind_cancellation_slot(cancel_.slot(), [self = shared_from_this()](std::exception_ptr) {}));
    }

    void graceful_stop() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->stopping_ = true;
            if (self->idle_) {
                error_code ignored;
                self->socket_.cancel(ignored);
            }
        });
    }

    void abort() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
    }

    void cut_unanswered() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (!self->answering_) self->close_now();
        });
    }

    // The claim came while the connection waited for a request head (or the HTTP/2 preface), or
    // as it finished waiting: whichever wait runs ends here, and a head that arrived meanwhile
    // finds the claim and is not served.
    void evict() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->closing_idle_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    asio::any_io_executor executor() { return socket_.get_executor(); }
    // Runs on the connection's strand (Body::next hops there).
    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_body_piece(std::size_t max_bytes);

private:
    enum class Protocol : unsigned char { http1, http2, closed };
    // What the connection's one timer bounds: the arrival of a request head, the wait for a
    // next request, or the gap between body bytes a handler awaits.
    enum class Timed : unsigned char { none, head, idle, body };

    // On the strand: closes the socket and cancels whatever the connection awaits.
    void close_now() {
        stopping_ = true;
        aborted_ = true;
        error_code ignored;
        socket_.close(ignored);
        cancel_.emit(asio::cancellation_type::terminal);
    }
    asio::awaitable<void> run(std::shared_ptr<Connection> self);
    asio::awaitable<Protocol> sniff();
    // One request: read and dispatched (receive), then its answer written.
    asio::awaitable<bool> exchange();
    // What exchange writes: the handler's answer and how the request asked for it.
    struct Answer {
        Response response;
        bool head = false;
        bool keep_alive = false;
        int version = 11;
    };
    // The request read and handed to the router: its answer, or nothing when the exchange has
    // ended (the error, if one is due, already written). A coroutine of its own, so that what
    // reading and dispatching held is gone while a streamed answer is written.
    asio::awaitable<std::optional<Answer>> receive();
    void start_watch();
    void stop_watch();
    void on_readable(const error_code& ec, std::uint64_t generation);
    void client_gone();
    // Composes the head and returns the write of the whole answer or of its stream (no frame of
    // its own: a streamed answer is written from write_stream's).
    asio::awaitable<bool> write_response(Response response, bool head, bool keep_alive, int version);
    asio::awaitable<bool> write_whole(std::string head, std::string body);
    asio::awaitable<bool> write_stream(std::unique_ptr<BodyStream> stream, bool chunked, std::string head,
                                       std::optional<std::uint64_t> length);
    asio::awaitable<void> write_error(unsigned status);
    asio::awaitable<void> linger_close();
    bool idle_now() const { return buffer_.size() == 0 && (!parser_ || !parser_->got_some()); }
    // The read buffer when it holds nothing, and the parser once the body is complete (the next
    // exchange makes a new one; a body read after this reports its end).
    void release_read_state() {
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        if (body_done_ && !body_failed_) parser_.reset();
    }
    void arm(Timed what, rt::Duration duration);
    void disarm() {
        timed_ = Timed::none;
        timer_.disarm();
    }
    void on_timer();
    std::unexpected<BodyError> body_failure(BodyError error) {
        body_failed_ = true;
        body_error_ = error;
        return std::unexpected(error);
    }

    tcp::socket socket_;
    rt::LazyTimer timer_;
    Timed timed_ = Timed::none;
    // A timeout or an eviction closed the connection: nothing more is read or answered.
    bool closing_idle_ = false;
    std::shared_ptr<connection::ServerContext> context_;
    std::optional<connection::Registry::Guard> guard_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    asio::cancellation_signal cancel_;
    asio::cancellation_signal watch_cancel_;
    bool in_exchange_ = false;
    // The answer's head is being written or was: the exchange is past its handler.
    bool answering_ = false;
    bool watching_ = false;
    std::uint64_t watch_generation_ = 0;
    bool gone_ = false;
    Peer peer_;
    bool idle_ = true;
    bool stopping_ = false;
    bool aborted_ = false;
    // Body state of the current request.
    bool body_done_ = true;
    bool body_failed_ = false;
    BodyError body_error_ = BodyError::failed;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
};

asio::awaitable<std::expected<std::optional<std::string>, BodyError>> Body::next(std::size_t max_bytes) {
    auto connection = connection_.lock();
    if (!connection) co_return std::unexpected(BodyError::failed);
    // The socket belongs to the connection's executor: a handler already running there (the
    // usual case, a connection's handler stays on its thread) reads in place; any other hops.
    const auto here = co_await asio::this_coro::executor;
    if (here == connection->executor()) co_return co_await connection->read_body_piece(max_bytes);
    co_return co_await asio::co_spawn(connection->executor(), connection->read_body_piece(max_bytes),
                                      asio::use_awaitable);
}


asio::awaitable<std::expected<std::optional<std::string>, BodyError>> Connection::read_body_piece(std::size_t max_bytes) {
    if (body_failed_) co_return std::unexpected(body_error_);
    if (aborted_ || gone_) co_return std::unexpected(BodyError::failed);
    if (body_done_ || !parser_) co_return std::optional<std::string>();
    if (expect_continue_ && !continue_sent_) {
        continue_sent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
        if (ec) co_return body_failure(BodyError::failed);
    }
    // A body of known length gets a piece its own size, not a zero-filled 64 KiB one.
    std::size_t size = std::min(max_bytes, kBodyPiece);
    if (auto remaining = parser_->content_length_remaining(); remaining && *remaining > 0)
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining));
    std::string piece(size, '\0');
    auto& body = parser_->get().body();
    body.data = piece.data();
    body.size = piece.size();
    body.more = true;
    // The parser is fed here rather than through Beast's reads, which buffer without bound while
    // a chunk-size line or trailer is unfinished.
    for (;;) {
        error_code ec = bhttp::error::need_more;
        if (buffer_.size() > 0) {
            const auto room = body.size;
            std::size_t used = 0;
            bool threw = false;
            try {
                used = parser_->put(buffer_.data(), ec);
            } catch (const std::exception&) {
                threw = true;  // a trailer field the message cannot hold ("field value too large")
            }
            if (threw) co_return body_failure(BodyError::invalid);
            buffer_.consume(used);
            if (ec == bhttp::error::need_buffer) ec = {};
            // Bytes taken without any reaching the body were a chunk-size line or the trailers,
            // which are held to the same bound however they arrived.
            if (!ec && body.size == room && used > kChunkMetadataLimit) co_return body_failure(BodyError::invalid);
        }
        if (ec == bhttp::error::need_more) {
            // The parser takes a chunk's metadata whole: what it left is one unfinished piece.
            if (buffer_.size() > kChunkMetadataLimit) co_return body_failure(BodyError::invalid);
            arm(Timed::body, context_->body_timeout);
            auto [read_ec, n] = co_await socket_.async_read_some(buffer_.prepare(kBodyPiece), kTuple);
            disarm();
            buffer_.commit(n);
            // The end of the stream before the end of the body is a broken connection.
            if (read_ec) co_return body_failure(BodyError::failed);
            continue;
        }
        if (ec) co_return body_failure(BodyError::invalid);
        if (parser_->is_done()) {
            body_done_ = true;
            start_watch();
        }
        if (body.size < piece.size()) {
            piece.resize(piece.size() - body.size);
            co_return std::optional<std::string>(std::move(piece));
        }
        if (body_done_) co_return std::optional<std::string>();
    }
}

void Connection::arm(Timed what, rt::Duration duration) {
    timed_ = what;
    timer_.arm(rt::deadline_after(duration));
}

void Connection::on_timer() {
    if (timed_ == Timed::none || !socket_.is_open()) return;
    // A next request began to arrive during the idle wait: its head gets the head timeout.
    if (timed_ == Timed::idle && !idle_now()) {
        arm(Timed::head, context_->header_timeout);
        return;
    }
    const bool body = timed_ == Timed::body;
    timed_ = Timed::none;
    closing_idle_ = true;
    error_code ignored;
    socket_.cancel(ignored);
    // A body that stopped arriving: the handler waiting for it is cancelled as if the client had
    // left, and the connection closes without an answer.
    if (body) client_gone();
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    (void)self;  // keeps the connection alive while it is served
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = Peer{remote.address().to_string(), remote.port()};
    // The head timeout runs from the accept: it covers the HTTP/2 preface and the first head.
    arm(Timed::head, context_->header_timeout);
    auto protocol = co_await sniff();
    // The session counts as a connection of its own from here: an eviction claimed on this
    // object after the hand-over would make room that is never freed.
    if (protocol == Protocol::http2 && !claim_busy()) {
        closing_idle_ = true;
        protocol = Protocol::closed;
    }
    if (protocol == Protocol::http2) {
        // The session bounds its own idle time from here.
        disarm();
        timer_.cancel();
        auto bytes = buffer_.data();
        std::string initial(static_cast<const char*>(bytes.data()), bytes.size());
        h2_session::start(std::move(socket_), std::move(initial), context_, std::move(*guard_), peer_);
        co_return;
    }
    if (protocol == Protocol::http1) {
        for (;;) {
            bool keep = false;
            try {
                keep = co_await exchange();
            } catch (const std::exception&) {
                keep = false;
            }
            if (!keep || !socket_.is_open()) break;
        }
    }
    stop_watch();
    disarm();
    timer_.cancel();
    set_idle(false);
    error_code ignored;
    // After a cancellation nothing more can be awaited here: close at once.
    if (gone_ || aborted_ || closing_idle_) socket_.close(ignored);
    if (socket_.is_open()) co_await linger_close();
}

asio::awaitable<Connection::Protocol> Connection::sniff() {
    for (;;) {
        auto bytes = buffer_.data();
        std::string_view seen(static_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), kPreface.size()));
        if (seen != kPreface.substr(0, seen.size())) co_return Protocol::http1;
        if (seen.size() == kPreface.size()) co_return Protocol::http2;
        idle_ = seen.empty();
        // Waiting for the first request, part of which may have come: evictable, as the oldest
        // of the waiting connections when it waits longest.
        set_idle(true);
        if (stopping_ && idle_) co_return Protocol::closed;
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), kTuple);
        buffer_.commit(n);
        if (closing_idle_ || (ec && buffer_.size() == 0)) co_return Protocol::closed;
        if (ec) co_return Protocol::http1;  // let the parser answer what arrived
    }
}

asio::awaitable<std::optional<Connection::Answer>> Connection::receive() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_->header_limit));
    // Handlers read bodies under their own limits; the parser applies none.
    parser_->body_limit(boost::none);
    idle_ = idle_now();
    // Until its head is complete the connection counts as idle at the bound, stamped from when it
    // began to wait (a client holding part of a head is evicted like an idle one).
    set_idle(true);
    if ((stopping_ && idle_) || closing_idle_) co_return std::nullopt;
    // The first head is still under the timer armed at the accept.
    if (timed_ == Timed::none) {
        if (idle_) arm(Timed::idle, context_->idle_timeout);
        else arm(Timed::head, context_->header_timeout);
    }
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, kTuple);
    disarm();
    idle_ = false;
    // Whatever the read gave (a head, or one to answer 400 or 431), serving begins here, unless
    // an eviction claimed the connection first: then it closes without an answer.
    if (!claim_busy()) closing_idle_ = true;
    if (closing_idle_) co_return std::nullopt;
    if (ec) {
        if (ec == bhttp::error::header_limit) {
            co_await write_error(431);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            co_await write_error(400);
        }
        co_return std::nullopt;
    }
    auto& message = parser_->get();
    // A transfer coding other than a final "chunked" leaves the body's end unknown: the parser
    // would read no body and take the body's bytes for a next request. (It refuses some mixes
    // itself: Content-Length then Transfer-Encoding, chunked then Content-Length, chunked twice.)
    if (message.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) {
        co_await write_error(400);
        co_return std::nullopt;
    }
    // The target's host is named once: an HTTP/1.1 request without Host, or any request with
    // two Host lines, is refused.
    if (const auto hosts = message.count(bhttp::field::host); hosts > 1 || (hosts == 0 && message.version() >= 11)) {
        co_await write_error(400);
        co_return std::nullopt;
    }
    const bool head = message.method() == bhttp::verb::head;
    bool keep_alive = message.keep_alive();
    const int version = message.version();

    Headers headers;
    headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) headers.append(std::string(field.name_string()), std::string(field.value()));
    std::string target(message.target());
    // Absolute-form targets keep only their path and query.
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto path_start = target.find('/', target.find("//") + 2);
        target = path_start == std::string::npos ? "/" : target.substr(path_start);
    }
    body_done_ = parser_->is_done();
    body_failed_ = false;
    body_error_ = BodyError::failed;
    continue_sent_ = false;
    auto expect = headers.first("expect");
    expect_continue_ = version >= 11 && expect && ascii::iequals(*expect, "100-continue");
    std::optional<std::uint64_t> length;
    if (auto declared = parser_->content_length()) length = *declared;
    else if (!parser_->chunked()) length = 0;

    // A body of declared length whose bytes came with the head (small requests, mostly) needs
    // no read from the client; one that waits for "100 Continue" never has.
    const bool arrived = body_done_ || (!expect_continue_ && !parser_->chunked() && length &&
                                        buffer_.size() >= *length);
    auto body = std::make_shared<Body>(weak_from_this(), length, arrived);
    Request request(std::string(message.method_string()), std::move(target), std::move(headers), body, peer_,
                    version == 11 ? 11 : version);
    const bool upgrade_request = request.is_websocket_upgrade();

    in_exchange_ = true;
    start_watch();
    Response response;
    std::string path(request.path());
    try {
        response = co_await context_->router->dispatch(std::move(request));
    } catch (...) {
        // After the client left, what the handler threw is its cancellation: nothing to answer.
        if (gone_ || aborted_) throw;
        response = context_->router->handler_failed(path, std::current_exception());
    }
    body.reset();
    if (gone_ || aborted_) co_return std::nullopt;

    if (response.websocket) {
        stop_watch();
        in_exchange_ = false;
        if (!upgrade_request || stopping_) {
            response = Response::empty(500);
        } else {
            auto session = std::move(response.websocket);
            response = Response();
            co_await websocket_impl::upgrade(std::move(socket_), parser_->get(), std::move(session), std::move(*guard_));
            guard_.reset();
            co_return std::nullopt;
        }
    }

    // A body the handler left unread cannot be skipped cheaply: answer, then close.
    if (!body_done_ || body_failed_) keep_alive = false;
    if (stopping_) keep_alive = false;
    co_return Answer{std::move(response), head, keep_alive, version};
}

asio::awaitable<bool> Connection::exchange() {
    std::optional<Answer> answer = co_await receive();
    if (!answer) co_return false;
    const bool keep_alive = answer->keep_alive;
    answering_ = true;
    const bool written =
        co_await write_response(std::move(answer->response), answer->head, keep_alive, answer->version);
    answering_ = false;
    stop_watch();
    in_exchange_ = false;
    co_return written && !gone_ && keep_alive;
}


// While a request is served (its body complete), the socket is watched for readability without
// reading: end of stream or an error means the client went away. Bytes of a next request end the
// watch and stay in the socket for the parser.
void Connection::start_watch() {
    if (!in_exchange_ || watching_ || !body_done_ || gone_ || !socket_.is_open()) return;
    watching_ = true;
    auto generation = ++watch_generation_;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(watch_cancel_.slot(),
                                                    [self = shared_from_this(), generation](const error_code& ec) {
                                                        self->on_readable(ec, generation);
                                                    }));
}

void Connection::stop_watch() {
    if (!watching_) return;
    watching_ = false;
    ++watch_generation_;
    watch_cancel_.emit(asio::cancellation_type::terminal);
}

void Connection::on_readable(const error_code& ec, std::uint64_t generation) {
    if (generation != watch_generation_ || !watching_) return;
    watching_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        client_gone();
        return;
    }
    char probe = 0;
    auto n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        client_gone();
        return;
    }
    if (n < 0) start_watch();  // woken without data: keep watching
    // n > 0: the next request is arriving; it stays unread until this one is answered.
}

void Connection::client_gone() {
    if (gone_) return;
    gone_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

namespace {

std::string_view reason_phrase(unsigned status) {
    auto known = bhttp::int_to_status(status);
    if (known == bhttp::status::unknown) return {};
    auto reason = bhttp::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

bool framing_header(std::string_view name) {
    using ascii::iequals;
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection") ||
           iequals(name, "keep-alive");
}

constexpr std::string_view kColon = ": ";
constexpr std::string_view kLineEnd = "\r\n";

// "content-length: N\r\n", written into the head without a temporary text.
void append_length(std::string& out, std::uint64_t n) {
    std::array<char, 20> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    (void)ec;
    out += "content-length: ";
    out.append(digits.data(), end);
    out += "\r\n";
}

// Puts a chunk's size line in front of its data, which starts at `at`.
void insert_size_line(std::string& out, std::size_t at, std::size_t n) {
    std::array<char, 24> line{};
    auto [end, ec] = std::to_chars(line.data(), line.data() + line.size() - 2, n, 16);
    (void)ec;
    *end++ = '\r';
    *end++ = '\n';
    out.insert(at, line.data(), static_cast<std::size_t>(end - line.data()));
}

}  // namespace

asio::awaitable<bool> Connection::write_response(Response response, bool head, bool keep_alive, int version) {
    unsigned status = response.status;
    // A 1xx head is interim, never the answer: the client would wait for a final one (and 101
    // would read as a protocol switch). Interim heads are written elsewhere ("100 Continue").
    if (!valid_status(status) || status < 200) status = 500;
    const bool bodiless_status = status < 200 || status == 204 || status == 304;
    // The head in one allocation: the status line and the framing headers take under 128 bytes.
    std::size_t head_size = 128;
    for (const auto& h : response.headers) head_size += h.name.size() + h.value.size() + 4;
    std::string out;
    out.reserve(head_size);
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason_phrase(status);
    out += "\r\n";
    for (const auto& h : response.headers) {
        if (framing_header(h.name) || !valid_header_name(h.name) || !valid_header_value(h.value)) continue;
        out += h.name;
        out += kColon;
        out += h.value;
        out += kLineEnd;
    }
    bool chunked = false;
    std::optional<std::uint64_t> length;
    std::unique_ptr<BodyStream> stream = std::move(response.stream);
    if (!stream) {
        if (!bodiless_status) append_length(out, response.body.size());
    } else if (bodiless_status) {
        stream.reset();  // nothing of it will be sent
    } else if (auto size = stream->exact_size()) {
        append_length(out, *size);
        if (head) stream.reset();
        else length = size;
    } else if (head) {
        stream.reset();
    } else if (version >= 11) {
        chunked = true;
        out += "transfer-encoding: chunked\r\n";
    } else {
        keep_alive = false;  // HTTP/1.0: the body ends with the connection
    }
    if (!keep_alive) out += "connection: close\r\n";
    else if (version == 10) out += "connection: keep-alive\r\n";
    out += "\r\n";

    if (!stream) return write_whole(std::move(out), head || bodiless_status ? std::string() : std::move(response.body));
    // A streamed answer may run for minutes while the client only reads: what reading the
    // request held is let go until a next request needs it. The response itself lives in the
    // caller's frame until the stream ends, so its headers, written now, are let go too.
    release_read_state();
    response.headers = Headers();
    return write_stream(std::move(stream), chunked, std::move(out), length);
}

asio::awaitable<bool> Connection::write_whole(std::string head, std::string body) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    co_return !ec;
}

// The head goes out with the pieces the producer has already made, and pieces go out together
// until none is ready: each write wakes the client, so fewer writes answer sooner. Before what is
// pending is sent, a producer on this thread gets one turn to add what it can make without
// waiting; nothing waits for more than that. A body of a declared length that ends short or runs
// over is cut there and ends the connection: the client sees it was not complete.
asio::awaitable<bool> Connection::write_stream(std::unique_ptr<BodyStream> stream, bool chunked, std::string head,
                                               std::optional<std::uint64_t> length) {
    std::string pending = std::move(head);
    bool yielded = false;
    bool overran = false;
    for (;;) {
        auto chunk = stream->try_next();
        if (!chunk) {
            if (stream->ended_now()) break;
            if (!pending.empty()) {
                if (!yielded) {
                    yielded = true;
                    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
                    continue;
                }
                auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), kTuple);
                if (ec) co_return false;
            }
            // The wait for the producer may be long (a stalled provider): nothing written is kept.
            std::string().swap(pending);
            chunk = co_await stream->next();
            if (!chunk) break;
        }
        yielded = false;
        // The pieces already waiting join this one straight in what is pending (one copy each);
        // a chunked body's size line goes in front of them once their length is known.
        const std::size_t start = pending.size();
        pending += *chunk;
        chunk.reset();
        while (pending.size() - start < kCoalesceBytes) {
            auto more = stream->try_next();
            if (!more) break;
            pending += *more;
        }
        std::size_t group = pending.size() - start;
        if (group == 0) continue;  // an empty chunk would end a chunked body
        if (length) {
            if (group > *length) {
                group = static_cast<std::size_t>(*length);
                pending.resize(start + group);
                overran = true;
            }
            *length -= group;
        }
        if (chunked) {
            insert_size_line(pending, start, group);
            pending += "\r\n";
        }
        if (overran) break;
        if (pending.size() >= kCoalesceBytes) {
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), kTuple);
            if (ec) co_return false;
            pending.clear();
        }
    }
    stream.reset();
    if (chunked) pending += "0\r\n\r\n";
    const bool complete = !overran && (!length || *length == 0);
    if (pending.empty()) co_return complete;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), kTuple);
    co_return !ec && complete;
}

asio::awaitable<void> Connection::write_error(unsigned status) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += reason_phrase(status);
    out += "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(out), kTuple);
}

asio::awaitable<void> Connection::linger_close() {
    error_code ignored;
    if (aborted_ || idle_ || closing_idle_) {
        socket_.close(ignored);
        co_return;
    }
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    auto until = rt::deadline_after(kLingerTime);
    std::size_t dropped = 0;
    std::array<char, 16 * 1024> sink;
    while (dropped < kLingerBytes) {
        auto got = co_await rt::with_deadline(socket_.async_read_some(asio::buffer(sink), kTuple), until);
        if (!got) break;
        auto [ec, n] = *got;
        if (ec) break;
        dropped += n;
    }
    socket_.close(ignored);
}

}  // namespace

void start(tcp::socket socket, std::shared_ptr<connection::ServerContext> context, connection::Registry::Guard guard) {
    auto c = std::make_shared<Connection>(std::move(socket), std::move(context), std::move(guard));
    c->begin();
}

}  // namespace qvn::http::h1_connection
