#include "routes/responses/websocket.hpp"

#include "admission/settlement.hpp"
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "routes/admission_steps.hpp"
#include "routes/attempt.hpp"
#include "routes/responses/ws_frames.hpp"
#include "routes/responses/route.hpp"
#include "routes/stream_delivery.hpp"
#include "rt/channel.hpp"
#include "rt/event.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
#include "rt/wall_clock.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/relay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qvn::route_responses_ws {
namespace {

namespace asio = boost::asio;
using Kind = http::WebSocket::Kind;

static_assert(kMessageLimit == http::kWebSocketMessageLimit,
              "the socket must accept every frame the pending queue can hold");
static_assert(kMessageLimit <= kPendingByteLimit, "a single frame always fits an empty queue");

// Items in flight between a run and the connection task; the run's body channel behind it holds
// the rest, so a slow client slows the stream task down instead of growing a buffer here.
constexpr std::size_t kRunItems = 4;
constexpr int kInProcessVersion = 11;

// What the connection task and its reader share: the socket, the pending queue and how the
// connection stands. Each side wakes the other through its event after a change.
struct Inbox {
    explicit Inbox(http::WebSocket s) : socket(std::move(s)) {}

    http::WebSocket socket;
    std::mutex mutex;
    PendingFrames pending;
    bool running = false;           // a run is in progress: the queue limits apply to every frame
    rt::Instant frame_deadline{};   // the running frame's
    bool ended = false;             // the client closed, the read failed or the stream ended
    bool failed = false;            // a ping during a run could not be answered in time
    bool stopped = false;           // the connection task is done
    std::atomic<bool> server_stopping{false};  // the server asked its long tasks to end
    rt::Event for_task;
    rt::Event for_reader;

    // The connection task is done: the reader leaves and the connection closes (no close
    // message of the task's own).
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        for_reader.set();
        socket.close();
    }
};

// The running flag for the time of one run and its relay.
class RunScope {
public:
    RunScope(Inbox& inbox, rt::Instant deadline) : inbox_(inbox) {
        {
            std::lock_guard lock(inbox_.mutex);
            inbox_.running = true;
            inbox_.frame_deadline = deadline;
        }
        inbox_.for_reader.set();
    }
    ~RunScope() {
        {
            std::lock_guard lock(inbox_.mutex);
            inbox_.running = false;
        }
        inbox_.for_reader.set();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    Inbox& inbox_;
};

struct StopOnExit {
    std::shared_ptr<Inbox> inbox;
    ~StopOnExit() { inbox->stop(); }
};

// Tells the connection task when the server stops: a response under way is then ended as a
// stream is, and the connection closes.
class ServerStopWatch {
public:
    ServerStopWatch(std::shared_ptr<rt::TaskCounter> counter, const std::shared_ptr<Inbox>& inbox)
        : counter_(std::move(counter)) {
        if (!counter_) return;
        id_ = counter_->on_stop([weak = std::weak_ptr<Inbox>(inbox)] {
            if (auto inbox = weak.lock()) {
                inbox->server_stopping.store(true, std::memory_order_release);
                inbox->for_task.set();
            }
        });
    }
    ~ServerStopWatch() {
        if (counter_) counter_->forget_stop(id_);
    }
    ServerStopWatch(const ServerStopWatch&) = delete;
    ServerStopWatch& operator=(const ServerStopWatch&) = delete;

private:
    std::shared_ptr<rt::TaskCounter> counter_;
    std::uint64_t id_ = 0;
};

// The connection context the connection task owns.
struct Connection {
    text_route::TextRouteState state;
    http::Headers headers;
    http::Peer peer;
    std::shared_ptr<Inbox> inbox;
};

// ---- The reader ---------------------------------------------------------------------------------

enum class Placed : unsigned char { queued, refused, later, stopped };

// Reads the socket for the life of the connection. During a run every frame is queued or refused
// at once; between runs a frame that does not fit waits in the reader (and the socket behind it)
// until the queue has room or a run starts. A ping during a run has its pong flushed within the
// frame's write limit.
asio::awaitable<void> read_socket(std::shared_ptr<Inbox> inbox) {
    std::optional<Message> held;
    for (;;) {
        if (held) {
            inbox->for_reader.reset();
            Placed placed = Placed::later;
            {
                std::lock_guard lock(inbox->mutex);
                if (inbox->stopped) {
                    placed = Placed::stopped;
                } else if (inbox->running || inbox->pending.admits(*held)) {
                    placed = inbox->pending.push(std::move(*held)) ? Placed::refused : Placed::queued;
                    held.reset();
                }
            }
            if (placed == Placed::stopped) co_return;
            if (placed == Placed::later) {
                co_await inbox->for_reader.wait();
                continue;
            }
            inbox->for_task.set();
            if (placed == Placed::refused) co_return;
            continue;
        }
        auto received = co_await inbox->socket.receive();
        if (!received || received->kind == Kind::close) {
            {
                std::lock_guard lock(inbox->mutex);
                inbox->ended = true;
            }
            inbox->for_task.set();
            co_return;
        }
        if (received->kind == Kind::text || received->kind == Kind::binary) {
            held.emplace(std::move(*received));
            continue;
        }
        if (received->kind != Kind::ping) continue;
        std::optional<rt::Instant> limit;
        {
            std::lock_guard lock(inbox->mutex);
            if (inbox->running && !inbox->stopped)
                limit = std::min(inbox->frame_deadline, rt::deadline_after(kWriteCap));
        }
        if (!limit) continue;
        const bool flushed = co_await inbox->socket.flush(*limit);
        if (flushed) continue;
        {
            std::lock_guard lock(inbox->mutex);
            inbox->failed = true;
        }
        inbox->for_task.set();
        co_return;
    }
}

// ---- Writing --------------------------------------------------------------------------------------

struct Outgoing {
    Kind kind = Kind::text;
    std::string payload;  // the text, or the close reason
    std::uint16_t code = 0;
};

// One message under min(deadline, now + 5 s); true when it failed or ran out of time.
asio::awaitable<bool> send_frame(Inbox& inbox, rt::Instant deadline, Outgoing frame) {
    const rt::Instant limit = std::min(deadline, rt::deadline_after(kWriteCap));
    bool written = false;
    if (frame.kind == Kind::close) {
        written = co_await inbox.socket.send_close(frame.code, std::move(frame.payload), limit);
    } else {
        written = co_await inbox.socket.send_text(std::move(frame.payload), limit);
    }
    co_return !written;
}

asio::awaitable<bool> send_text_frame(Inbox& inbox, rt::Instant deadline, std::string text) {
    Outgoing frame;
    frame.payload = std::move(text);
    co_return co_await send_frame(inbox, deadline, std::move(frame));
}

// A close message; its result is not looked at: the connection ends after it either way.
asio::awaitable<void> send_close_frame(Inbox& inbox, rt::Instant deadline, std::uint16_t code,
                                       std::string_view reason) {
    Outgoing close;
    close.kind = Kind::close;
    close.code = code;
    close.payload = std::string(reason);
    const bool failed = co_await send_frame(inbox, deadline, std::move(close));
    (void)failed;
}

asio::awaitable<bool> send_public_error(rt::Instant deadline, Inbox& inbox, errors::PublicError error) {
    std::string frame = public_error_frame(error);
    co_return co_await send_text_frame(inbox, deadline, std::move(frame));
}

// The relay failure: 500 "internal_error".
asio::awaitable<bool> send_internal_error(rt::Instant deadline, Inbox& inbox) {
    errors::PublicError error = errors::PublicError::internal();
    co_return co_await send_public_error(deadline, inbox, std::move(error));
}

asio::awaitable<bool> send_wrapped_error(Inbox& inbox, rt::Instant deadline, boost::json::value error,
                                         std::uint16_t status, std::optional<std::string> retry_after) {
    std::string frame = error_frame(error, status, retry_after);
    co_return co_await send_text_frame(inbox, deadline, std::move(frame));
}

// After handle_frame asked to stop: 1009 when the queue overflowed, else a last flush.
asio::awaitable<void> close_connection(Inbox& inbox, rt::Instant deadline) {
    bool overflowed = false;
    {
        std::lock_guard lock(inbox.mutex);
        overflowed = inbox.pending.overflowed;
    }
    if (overflowed) {
        co_await send_close_frame(inbox, deadline, kCloseMessageTooBig, kPendingLimitReason);
        co_return;
    }
    const rt::Instant limit = std::min(deadline, rt::deadline_after(kWriteCap));
    const bool flushed = co_await inbox.socket.flush(limit);
    (void)flushed;
}

// Between runs when the server stops: the close frame alone.
asio::awaitable<void> close_at_stop(Inbox& inbox) {
    co_await send_close_frame(inbox, rt::deadline_after(kStopGrace), kCloseGoingAway, settlement::kCancelledMessage);
}

// ---- The in-process run ---------------------------------------------------------------------------

// The in-process answer as the relay reads it, in order: the head, the body's chunks, its end. A
// run that stops without the end failed.
struct RunHead {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::optional<std::string> retry_after;
};
struct BodyEnd {};
using RunItem = std::variant<RunHead, std::string, BodyEnd>;
using RunSender = rt::channel::Sender<RunItem>;
using RunReceiver = rt::channel::Receiver<RunItem>;

// What one run and the connection task share: the run wakes the task after every item it put on
// the channel and once more when it ends.
struct RunLink {
    explicit RunLink(std::shared_ptr<Inbox> i) : inbox(std::move(i)) {}
    std::shared_ptr<Inbox> inbox;
    std::atomic<bool> finished{false};
};

struct FinishOnExit {
    std::shared_ptr<RunLink> link;
    ~FinishOnExit() {
        link->finished.store(true, std::memory_order_release);
        link->inbox->for_task.set();
    }
};

// The frame's body, as an HTTP client would have sent it.
class FrameBody final : public http::BodySource {
public:
    explicit FrameBody(std::string text) : text_(std::move(text)) {}
    asio::awaitable<std::expected<std::optional<std::string>, http::BodyError>> next(std::size_t max_bytes) override {
        if (done_ >= text_.size()) co_return std::optional<std::string>();
        if (done_ == 0 && max_bytes >= text_.size()) {
            done_ = text_.size();
            co_return std::optional<std::string>(std::move(text_));
        }
        std::string piece = text_.substr(done_, max_bytes);
        done_ += piece.size();
        co_return std::optional<std::string>(std::move(piece));
    }
    std::optional<std::uint64_t> content_length() const override { return length_; }

private:
    std::string text_;
    std::uint64_t length_ = text_.size();
    std::size_t done_ = 0;
};

asio::awaitable<bool> pass_on(RunSender& out, const RunLink& link, RunItem item) {
    const bool sent = co_await out.send(std::move(item));
    link.inbox->for_task.set();
    co_return sent;
}

// Runs the Responses handler and passes its answer on. It is a task of its own, so that no race
// of the connection task ever cancels a pending read of the answer; the connection task ends it
// through its cancellation slot instead, which cancels the handler (before it answered) or the
// read of its body (after), exactly as a departing HTTP client does, and releases the body.
asio::awaitable<void> run_in_process(text_route::TextRouteState state, http::Request request, RunSender out,
                                     std::shared_ptr<RunLink> link, rt::TaskCounter::Guard counted) {
    (void)counted;
    FinishOnExit finish{link};
    http::Response response = co_await route_responses::responses(std::move(state), std::move(request));
    RunHead head;
    head.status = response.status;
    if (auto value = response.headers.first("content-type")) head.content_type = std::string(*value);
    if (auto value = response.headers.first("retry-after")) head.retry_after = std::string(*value);
    std::unique_ptr<http::BodyStream> stream = std::move(response.stream);
    std::string whole = std::move(response.body);
    response = http::Response();

    RunItem first(std::move(head));
    const bool head_sent = co_await pass_on(out, *link, std::move(first));
    if (!head_sent) co_return;
    if (!stream && !whole.empty()) {
        RunItem chunk(std::move(whole));
        const bool sent = co_await pass_on(out, *link, std::move(chunk));
        if (!sent) co_return;
    }
    while (stream) {
        std::optional<std::string> chunk = co_await stream->next();
        if (!chunk) break;
        if (chunk->empty()) continue;
        RunItem item(std::move(*chunk));
        const bool sent = co_await pass_on(out, *link, std::move(item));
        if (!sent) co_return;
    }
    RunItem end(BodyEnd{});
    const bool sent = co_await pass_on(out, *link, std::move(end));
    (void)sent;
}

// A started run: cancelled when the connection task lets go of it (a no-op once it ended).
class RunControl {
public:
    RunControl(asio::any_io_executor executor, text_route::TextRouteState state, http::Request request,
               RunSender out, std::shared_ptr<RunLink> link)
        : strand_(rt::new_strand(executor)), signal_(std::make_shared<asio::cancellation_signal>()) {
        rt::TaskCounter::Guard counted(state.app.in_flight);
        asio::co_spawn(strand_,
                       run_in_process(std::move(state), std::move(request), std::move(out), std::move(link),
                                      std::move(counted)),
                       // The handler keeps the signal alive while the run's slot refers to it.
                       asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](std::exception_ptr error) {
                           rt::report_detached_failure(error);
                       }));
    }
    ~RunControl() {
        asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    }
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

private:
    asio::any_io_executor strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
};

// Wakes the connection task when the frame deadline passes.
class DeadlineAlarm {
public:
    DeadlineAlarm(asio::any_io_executor executor, rt::Instant deadline, std::shared_ptr<Inbox> inbox)
        : timer_(executor) {
        timer_.expires_at(deadline);
        timer_.async_wait([inbox = std::move(inbox)](boost::system::error_code ec) {
            if (!ec) inbox->for_task.set();
        });
    }

private:
    asio::steady_timer timer_;
};

// ---- Watching the socket while a run works --------------------------------------------------------

struct Waited {
    // expired: the deadline passed while the connection was otherwise sound; stopping: the
    // server is stopping.
    enum class Kind : unsigned char { item, gone, stop, expired, stopping };
    Kind kind = Kind::stop;
    RunItem item;
};

// The run's next item while the socket stays watched: stop at the frame deadline, on a client
// close or read failure, on a refused frame, on a ping that could not be answered and (unless
// the run is already being ended for it) when the server stops; "gone" when the run ended without
// another item. The run, the reader, the deadline alarm and the server's stop all wake the task
// through one event, so a wait costs no race.
asio::awaitable<Waited> while_connected(rt::Instant deadline, Inbox& inbox, RunReceiver& run, const RunLink& link,
                                        bool watch_server_stop = true) {
    for (;;) {
        inbox.for_task.reset();
        Waited waited;
        bool stop = false;
        {
            std::lock_guard lock(inbox.mutex);
            stop = inbox.pending.overflowed || inbox.ended || inbox.failed;
        }
        if (stop) co_return waited;
        if (rt::Clock::now() >= deadline) {
            waited.kind = Waited::Kind::expired;
            co_return waited;
        }
        if (watch_server_stop && inbox.server_stopping.load(std::memory_order_acquire)) {
            waited.kind = Waited::Kind::stopping;
            co_return waited;
        }
        if (auto ready = run.try_receive()) {
            waited.kind = Waited::Kind::item;
            waited.item = std::move(*ready);
            co_return waited;
        }
        if (link.finished.load(std::memory_order_acquire)) {
            // Everything the run sent is on the channel by now.
            if (auto last = run.try_receive()) {
                waited.kind = Waited::Kind::item;
                waited.item = std::move(*last);
            } else {
                waited.kind = Waited::Kind::gone;
            }
            co_return waited;
        }
        co_await inbox.for_task.wait();
    }
}

// ---- Relaying the answer --------------------------------------------------------------------------

// How the gateway ends a run it cuts short: the failure the client is told, the close frame
// after it, and the grace the run gets to deliver its own end first.
struct Ending {
    errors::PublicError error;
    std::uint16_t close_code = 0;
    std::string_view close_reason;
    rt::Instant grace{};
};

// The frame deadline passed while the run answered: its stream fails with the gateway's
// deadline time-out within the grace.
Ending deadline_ending(rt::Instant deadline) {
    return Ending{relay::stream_timeout_failure(deadline).public_error(), kCloseDeadline,
                  errors::kExecutionDeadlineMessage, rt::deadline_after(respond::kTerminalGrace, deadline)};
}

// The server stops: a stream under way sends its cancellation failure, as over HTTP.
Ending stop_ending() {
    return Ending{settlement::cancelled_failure().public_error(), kCloseGoingAway, settlement::kCancelledMessage,
                  rt::deadline_after(kStopGrace)};
}

// The run is cut short. It gets the ending's grace to deliver how it ended; unless a terminal
// event went out, the client gets the ending's error frame; then its close frame. Without
// `events` (no event stream under way) the error frame goes out at once. True: the connection
// stops.
asio::awaitable<bool> end_run(const Ending& ending, Inbox& inbox, RunReceiver& run, const RunLink& link,
                              EventRelay* events) {
    const rt::Instant grace = ending.grace;
    bool told = false;
    if (events) {
        auto executor = co_await asio::this_coro::executor;
        DeadlineAlarm alarm(executor, grace, link.inbox);
        while (!told) {
            Waited next = co_await while_connected(grace, inbox, run, link, false);
            if (next.kind == Waited::Kind::stop) co_return true;
            if (next.kind != Waited::Kind::item || !std::holds_alternative<std::string>(next.item)) break;
            auto frames = events->feed(std::get<std::string>(next.item));
            if (!frames) break;
            for (auto& frame : *frames) {
                const bool failed = co_await send_text_frame(inbox, grace, std::move(frame));
                if (failed) co_return true;
            }
            told = events->terminal_seen();
        }
    }
    if (!told) {
        errors::PublicError error = ending.error;
        const bool failed = co_await send_public_error(grace, inbox, std::move(error));
        if (failed) co_return true;
    }
    co_await send_close_frame(inbox, grace, ending.close_code, ending.close_reason);
    co_return true;
}

// A wait that ended on the deadline or the server's stop: the run is ended accordingly.
asio::awaitable<bool> end_cut_short(const Waited& waited, rt::Instant deadline, Inbox& inbox, RunReceiver& run,
                                    const RunLink& link, EventRelay* events) {
    const Ending ending = waited.kind == Waited::Kind::expired ? deadline_ending(deadline) : stop_ending();
    co_return co_await end_run(ending, inbox, run, link, events);
}

bool cut_short(const Waited& waited) {
    return waited.kind == Waited::Kind::expired || waited.kind == Waited::Kind::stopping;
}

asio::awaitable<bool> relay_error_answer(const RunHead& head, rt::Instant deadline, Inbox& inbox, RunReceiver& run,
                                         const RunLink& link) {
    std::optional<std::string> retry_after = retry_after_text(head.retry_after);
    std::string body;
    for (;;) {
        Waited next = co_await while_connected(deadline, inbox, run, link);
        if (next.kind == Waited::Kind::stop) co_return true;
        if (cut_short(next)) co_return co_await end_cut_short(next, deadline, inbox, run, link, nullptr);
        if (next.kind == Waited::Kind::gone || std::holds_alternative<RunHead>(next.item))
            co_return co_await send_internal_error(deadline, inbox);
        if (std::holds_alternative<BodyEnd>(next.item)) break;
        const std::string& chunk = std::get<std::string>(next.item);
        if (chunk.size() > kErrorBodyLimit - body.size())
            co_return co_await send_internal_error(deadline, inbox);
        body += chunk;
    }
    boost::json::value error = answer_error_object(body);
    co_return co_await send_wrapped_error(inbox, deadline, std::move(error), head.status, std::move(retry_after));
}

// One text frame per event of an event-stream answer, or one error frame for any other answer.
// True when the connection must stop.
asio::awaitable<bool> relay_response(RunHead head, rt::Instant deadline, Inbox& inbox, RunReceiver& run,
                                     const RunLink& link) {
    if (!is_event_stream(head.status, head.content_type))
        co_return co_await relay_error_answer(head, deadline, inbox, run, link);
    EventRelay relay;
    for (;;) {
        Waited next = co_await while_connected(deadline, inbox, run, link);
        if (next.kind == Waited::Kind::stop) co_return true;
        if (cut_short(next)) co_return co_await end_cut_short(next, deadline, inbox, run, link, &relay);
        if (next.kind == Waited::Kind::gone || std::holds_alternative<RunHead>(next.item))
            co_return co_await send_internal_error(deadline, inbox);
        if (std::holds_alternative<BodyEnd>(next.item)) {
            if (relay.terminal_seen()) co_return false;
            errors::PublicError incomplete = incomplete_stream_error();
            co_return co_await send_public_error(deadline, inbox, std::move(incomplete));
        }
        auto frames = relay.feed(std::get<std::string>(next.item));
        if (!frames) co_return co_await send_public_error(deadline, inbox, std::move(frames.error()));
        for (auto& frame : *frames) {
            const bool failed = co_await send_text_frame(inbox, deadline, std::move(frame));
            if (failed) co_return true;
        }
    }
}

// ---- One frame ------------------------------------------------------------------------------------

asio::awaitable<bool> send_prewarm_ack(rt::Instant deadline, Inbox& inbox, boost::json::object request) {
    std::optional<errors::PublicError> refusal = prewarm_refusal(request);
    if (refusal) co_return co_await send_public_error(deadline, inbox, std::move(*refusal));
    const std::int64_t created_at = wall_clock::unix_seconds();
    const std::uint64_t sequence = PREWARM_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
    std::vector<std::string> frames = prewarm_frames(request, sequence, created_at);
    for (auto& frame : frames) {
        const bool failed = co_await send_text_frame(inbox, deadline, std::move(frame));
        if (failed) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> run_frame(Connection& connection, rt::Instant deadline, std::string body) {
    Inbox& inbox = *connection.inbox;
    auto channel = rt::channel::make<RunItem>(kRunItems);
    RunReceiver run = std::move(channel.second);
    http::Request request("POST", std::string(route_responses::kResponsesPath), connection.headers,
                          std::make_shared<FrameBody>(std::move(body)), connection.peer, kInProcessVersion);
    auto link = std::make_shared<RunLink>(connection.inbox);
    auto executor = co_await asio::this_coro::executor;
    RunScope scope(inbox, deadline);
    DeadlineAlarm alarm(executor, deadline, connection.inbox);
    RunControl control(executor, connection.state, std::move(request), std::move(channel.first), link);
    Waited head = co_await while_connected(deadline, inbox, run, *link);
    if (head.kind == Waited::Kind::stop) co_return true;
    if (cut_short(head)) co_return co_await end_cut_short(head, deadline, inbox, run, *link, nullptr);
    if (head.kind == Waited::Kind::gone || !std::holds_alternative<RunHead>(head.item))
        co_return co_await send_internal_error(deadline, inbox);
    co_return co_await relay_response(std::move(std::get<RunHead>(head.item)), deadline, inbox, run, *link);
}

// One text frame from start to end; true when the connection must stop.
asio::awaitable<bool> handle_frame(Connection& connection, rt::Instant deadline, std::string text) {
    FrameAction action = read_frame(text);
    if (auto* refused = std::get_if<errors::PublicError>(&action)) {
        errors::PublicError error = std::move(*refused);
        co_return co_await send_public_error(deadline, *connection.inbox, std::move(error));
    }
    if (auto* prewarm = std::get_if<Prewarm>(&action)) {
        boost::json::object request = std::move(prewarm->request);
        co_return co_await send_prewarm_ack(deadline, *connection.inbox, std::move(request));
    }
    std::string body = std::move(std::get<Run>(action).body);
    co_return co_await run_frame(connection, deadline, std::move(body));
}

// ---- The connection -------------------------------------------------------------------------------

struct Taken {
    enum class Kind : unsigned char { frame, ended, overflowed, stopping };
    Kind kind = Kind::ended;
    Message frame;
    rt::Instant deadline{};
};

// The next frame in arrival order, its deadline starting now; the end once the client is gone and
// nothing is left queued.
asio::awaitable<Taken> take_frame(Inbox& inbox, rt::Duration timeout) {
    for (;;) {
        inbox.for_task.reset();
        Taken taken;
        bool ready = true;
        {
            std::lock_guard lock(inbox.mutex);
            if (inbox.pending.overflowed) {
                taken.kind = Taken::Kind::overflowed;
            } else if (inbox.server_stopping.load(std::memory_order_acquire)) {
                taken.kind = Taken::Kind::stopping;
            } else if (auto frame = inbox.pending.take()) {
                taken.kind = Taken::Kind::frame;
                taken.frame = std::move(*frame);
                taken.deadline = rt::deadline_after(timeout);
            } else if (!inbox.ended && !inbox.failed) {
                ready = false;
            }
        }
        if (ready) {
            inbox.for_reader.set();
            co_return taken;
        }
        co_await inbox.for_task.wait();
    }
}

}  // namespace

asio::awaitable<void> serve_socket(http::WebSocket socket, text_route::TextRouteState state, http::Headers headers,
                                   http::Peer peer) {
    Connection connection{std::move(state), std::move(headers), std::move(peer),
                          std::make_shared<Inbox>(std::move(socket))};
    StopOnExit stop{connection.inbox};
    ServerStopWatch server_stop(connection.state.app.in_flight, connection.inbox);
    Inbox& inbox = *connection.inbox;
    auto executor = co_await asio::this_coro::executor;
    rt::spawn_detached(executor, read_socket(connection.inbox));
    const rt::Duration timeout = connection.state.app.request_timeout;
    for (;;) {
        Taken taken = co_await take_frame(inbox, timeout);
        if (taken.kind == Taken::Kind::ended) break;
        if (taken.kind == Taken::Kind::stopping) {
            co_await close_at_stop(inbox);
            break;
        }
        if (taken.kind == Taken::Kind::overflowed) {
            const rt::Instant deadline = rt::deadline_after(timeout);
            co_await close_connection(inbox, deadline);
            break;
        }
        if (taken.frame.kind == Kind::binary) {
            errors::PublicError refusal = binary_frame_error();
            const bool failed = co_await send_public_error(taken.deadline, inbox, std::move(refusal));
            if (failed) break;
            continue;
        }
        if (taken.frame.kind != Kind::text) continue;
        const bool must_stop = co_await handle_frame(connection, taken.deadline, std::move(taken.frame.payload));
        if (!must_stop && inbox.server_stopping.load(std::memory_order_acquire)) {
            // The run ended just as the server stopped.
            co_await close_at_stop(inbox);
            break;
        }
        if (must_stop) {
            co_await close_connection(inbox, taken.deadline);
            break;
        }
    }
}

asio::awaitable<http::Response> responses_ws(text_route::TextRouteState state, http::Request request) {
    route_steps::arrive(state.app);
    if (!request.is_websocket_upgrade()) co_return respond::error_response(upgrade_required());
    auto key = co_await route_steps::authenticate(state.app, request.headers(), incoming::bearer_key);
    if (!key) co_return respond::error_response(key.error());

    http::Headers forwarded = forwarded_headers(request.headers());
    http::Peer peer = request.peer();
    co_return http::Response::websocket_upgrade(
        [state = std::move(state), forwarded = std::move(forwarded), peer = std::move(peer)](http::WebSocket socket) {
            return serve_socket(std::move(socket), state, forwarded, peer);
        });
}

void register_responses_ws(http::Router& router, text_route::TextRouteState state) {
    router.get(route_responses::kResponsesPath,
               [state](http::Request request) { return responses_ws(state, std::move(request)); });
}

}  // namespace qvn::route_responses_ws
