// A small server on the HTTP platform for end-to-end tests and load runs. Prints the bound port on
// standard output, stops gracefully on SIGTERM, SIGINT or the end of a piped standard input.
//
//   http_test_server [--host H] [--port P] [--workers N] [--grace-ms MS]
//                    [--reply-sse FILE] [--reply-json FILE]
//
// Routes:
//   GET  /text                      "hello\n"
//   POST /echo?limit=N              the body back (413 above N bytes, default 1 MiB); counts body
//                                   reads that started and that failed
//   GET  /stream?n=N&delay_ms=D&size=S   N chunks ("chunk <i>\n" padded to S bytes), D ms apart
//   GET  /infinite?size=S&delay_ms=D     chunks forever; the producer counts when it sees "closed"
//   GET  /sleep?ms=M                after M ms "slept\n"; counts handlers started, finished, and
//                                   cancelled by a departing client
//   GET  /throw?after_ms=D&size=S   throws (after D ms) an exception whose text is S bytes long;
//                                   answered as the gateway answers a handler that throws
//   GET  /items/{id}, POST /items/{id}   the decoded id
//   GET  /ws?hold_ms=H              WebSocket echo (text and binary), receiving nothing for the
//                                   first H ms
//   POST /reply/sse?delay_ms=D      after D ms (default 0) the --reply-sse file's text as an
//                                   event stream, the request body read first (a mock provider
//                                   farther away than one on the same host); 404 without the file
//   POST /reply/json?delay_ms=D     the same with the --reply-json file, as JSON
//   POST /late-body?ms=M            waits M ms deaf to cancellation (a handler the client's
//                                   departure has not reached yet), then reads the body; counts
//                                   such reads that started, came back whole and non-empty, came
//                                   back empty, and failed
//   POST /echo-later                answers 200 at once with a body that reads the request body
//                                   only as it is sent, and sends back what it got (nothing over
//                                   HTTP/2, where the answer drops the request body)
//   GET  /stats                     counters as JSON
//   anything else                   404 "no route\n"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "rt/event.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
#include "server/respond.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace qvn;

namespace {

struct Counters {
    std::atomic<std::uint64_t> producers_started{0};
    std::atomic<std::uint64_t> producers_closed{0};
    std::atomic<std::uint64_t> producers_finished{0};
    std::atomic<std::uint64_t> handlers_cancelled{0};
    std::atomic<std::uint64_t> sleepers_started{0};
    std::atomic<std::uint64_t> sleepers_finished{0};
    std::atomic<std::uint64_t> body_reads_started{0};
    std::atomic<std::uint64_t> body_reads_failed{0};
    std::atomic<std::uint64_t> ws_sessions{0};
    std::atomic<std::uint64_t> late_started{0};
    std::atomic<std::uint64_t> late_whole{0};
    std::atomic<std::uint64_t> late_empty{0};
    std::atomic<std::uint64_t> late_failed{0};
};

std::uint64_t query_number(std::string_view query, std::string_view key, std::uint64_t fallback) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
            std::uint64_t v = 0;
            auto value = pair.substr(eq + 1);
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec == std::errc() && p == value.data() + value.size()) return v;
            return fallback;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return fallback;
}

std::string padded(std::string text, std::size_t size) {
    if (text.size() < size) text.insert(text.size() - 1, size - text.size(), '.');
    return text;
}

asio::awaitable<void> produce(rt::channel::Sender<std::string> sender, std::uint64_t count, std::uint64_t delay_ms,
                              std::size_t size, std::shared_ptr<Counters> counters) {
    counters->producers_started++;
    for (std::uint64_t i = 0; count == 0 || i < count; ++i) {
        if (delay_ms > 0 && i > 0) co_await rt::sleep_for(std::chrono::milliseconds(delay_ms));
        auto chunk = padded("chunk " + std::to_string(i) + "\n", size);
        if (!co_await sender.send(std::move(chunk))) {
            counters->producers_closed++;
            co_return;
        }
    }
    counters->producers_finished++;
}

// The request body sent back as the answer's body: its first read is the server's first pull,
// made once the answer's head was handed to the connection.
class EchoAfterAnswer final : public http::BodyStream {
public:
    explicit EchoAfterAnswer(http::Request request) : request_(std::move(request)) {}
    asio::awaitable<std::optional<std::string>> next() override {
        auto piece = co_await request_.read_chunk(64 * 1024);
        if (!piece || !*piece) co_return std::nullopt;
        co_return std::move(**piece);
    }

private:
    http::Request request_;
};

// Holds the cancellation count for a handler that does not finish.
struct CancelCounter {
    std::shared_ptr<Counters> counters;
    bool done = false;
    ~CancelCounter() {
        if (!done) counters->handlers_cancelled++;
    }
};

// A handler that fails by throwing, at once or after a wait.
asio::awaitable<http::Response> throwing(http::Request request) {
    auto delay = query_number(request.query(), "after_ms", 0);
    if (delay > 0) co_await rt::sleep_for(std::chrono::milliseconds(delay));
    std::string text = "handler failed on purpose";
    text.resize(std::max<std::size_t>(query_number(request.query(), "size", text.size()), 1), '.');
    throw std::runtime_error(text);
}

// The texts the reply routes answer with, read once at start.
struct Replies {
    std::optional<std::string> sse;
    std::optional<std::string> json;
};

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::shared_ptr<http::Router> make_router(std::shared_ptr<Counters> counters, std::shared_ptr<rt::TaskCounter> tasks,
                                          std::function<std::size_t()> connections, std::shared_ptr<const Replies> replies) {
    auto router = std::make_shared<http::Router>();
    router->get("/text", [](http::Request) -> asio::awaitable<http::Response> {
        co_return http::Response::with_body(200, "text/plain; charset=utf-8", "hello\n");
    });
    router->post("/echo", [counters](http::Request request) -> asio::awaitable<http::Response> {
        auto limit = query_number(request.query(), "limit", 1024 * 1024);
        counters->body_reads_started++;
        auto body = co_await request.read_body(limit);
        if (!body) {
            if (body.error() == http::BodyError::too_large)
                co_return http::Response::with_body(413, "text/plain; charset=utf-8", "too large\n");
            counters->body_reads_failed++;
            co_return http::Response::with_body(400, "text/plain; charset=utf-8", "body failed\n");
        }
        auto type = request.headers().first("content-type").value_or("application/octet-stream");
        co_return http::Response::with_body(200, type, std::move(*body));
    });
    auto streamed = [counters, tasks](std::uint64_t default_count) {
        return [counters, tasks, default_count](http::Request request) -> asio::awaitable<http::Response> {
            auto count = query_number(request.query(), "n", default_count);
            auto delay = query_number(request.query(), "delay_ms", default_count == 0 ? 0 : 10);
            auto size = std::min<std::uint64_t>(query_number(request.query(), "size", 0), 1024 * 1024);
            auto channel = http::channel_stream(8);
            rt::spawn_tracked(co_await asio::this_coro::executor, tasks,
                              produce(std::move(channel.sender), count, delay, size, counters));
            http::Headers headers{{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-cache"}};
            co_return http::Response::streamed(200, std::move(headers), std::move(channel.body));
        };
    };
    router->get("/stream", streamed(5));
    router->get("/infinite", streamed(0));
    router->get("/sleep", [counters](http::Request request) -> asio::awaitable<http::Response> {
        CancelCounter guard{counters};
        counters->sleepers_started++;
        co_await rt::sleep_for(std::chrono::milliseconds(query_number(request.query(), "ms", 1000)));
        guard.done = true;
        counters->sleepers_finished++;
        co_return http::Response::with_body(200, "text/plain", "slept\n");
    });
    router->get("/throw", throwing);
    router->post("/late-body", [counters](http::Request request) -> asio::awaitable<http::Response> {
        counters->late_started++;
        auto executor = co_await asio::this_coro::executor;
        co_await asio::this_coro::throw_if_cancelled(false);
        const auto ms = query_number(request.query(), "ms", 300);
        co_await asio::co_spawn(executor, rt::sleep_for(std::chrono::milliseconds(ms)),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        auto body = co_await asio::co_spawn(executor, request.read_body(1024 * 1024),
                                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        if (!body) counters->late_failed++;
        else if (body->empty()) counters->late_empty++;
        else counters->late_whole++;
        co_return http::Response::with_body(200, "text/plain", "read\n");
    });
    auto reply = [replies](bool sse) {
        return [replies, sse](http::Request request) -> asio::awaitable<http::Response> {
            const auto& text = sse ? replies->sse : replies->json;
            if (!text) co_return http::Response::with_body(404, "text/plain; charset=utf-8", "no reply file\n");
            auto body = co_await request.read_body(1024 * 1024);
            if (!body) co_return http::Response::with_body(400, "text/plain; charset=utf-8", "body failed\n");
            auto delay = query_number(request.query(), "delay_ms", 0);
            if (delay > 0) co_await rt::sleep_for(std::chrono::milliseconds(delay));
            co_return http::Response::with_body(200, sse ? "text/event-stream" : "application/json", *text);
        };
    };
    router->post("/echo-later", [](http::Request request) -> asio::awaitable<http::Response> {
        co_return http::Response::streamed(200, {{"content-type", "application/octet-stream"}},
                                           std::make_unique<EchoAfterAnswer>(std::move(request)));
    });
    router->post("/reply/sse", reply(true));
    router->post("/reply/json", reply(false));
    auto item = [](http::Request request) -> asio::awaitable<http::Response> {
        co_return http::Response::with_body(200, "text/plain; charset=utf-8",
                                            std::string(request.path_param("id").value_or("")) + "\n");
    };
    router->get("/items/{id}", item);
    router->post("/items/{id}", item);
    router->get("/ws", [counters](http::Request request) -> asio::awaitable<http::Response> {
        if (!request.is_websocket_upgrade())
            co_return http::Response::with_body(426, "text/plain", "upgrade required\n");
        const auto hold_ms = query_number(request.query(), "hold_ms", 0);
        co_return http::Response::websocket_upgrade([counters, hold_ms](http::WebSocket ws) -> asio::awaitable<void> {
            counters->ws_sessions++;
            if (hold_ms > 0) co_await rt::sleep_for(std::chrono::milliseconds(hold_ms));
            for (;;) {
                auto message = co_await ws.receive();
                if (!message) co_return;
                // As long as the tests wait for an echo: a 30 MiB echo to a client on a loaded
                // machine can take seconds.
                auto deadline = rt::deadline_after(std::chrono::seconds(30));
                switch (message->kind) {
                    case http::WebSocket::Kind::text:
                        if (!co_await ws.send_text(std::move(message->payload), deadline)) co_return;
                        break;
                    case http::WebSocket::Kind::binary:
                        if (!co_await ws.send_binary(std::move(message->payload), deadline)) co_return;
                        break;
                    case http::WebSocket::Kind::close:
                        co_return;
                    default:
                        break;
                }
            }
        });
    });
    router->get("/stats", [counters, tasks, connections](http::Request) -> asio::awaitable<http::Response> {
        std::string body = "{\"producers_started\":" + std::to_string(counters->producers_started.load()) +
                           ",\"producers_closed\":" + std::to_string(counters->producers_closed.load()) +
                           ",\"producers_finished\":" + std::to_string(counters->producers_finished.load()) +
                           ",\"handlers_cancelled\":" + std::to_string(counters->handlers_cancelled.load()) +
                           ",\"sleepers_started\":" + std::to_string(counters->sleepers_started.load()) +
                           ",\"sleepers_finished\":" + std::to_string(counters->sleepers_finished.load()) +
                           ",\"body_reads_started\":" + std::to_string(counters->body_reads_started.load()) +
                           ",\"body_reads_failed\":" + std::to_string(counters->body_reads_failed.load()) +
                           ",\"ws_sessions\":" + std::to_string(counters->ws_sessions.load()) +
                           ",\"late_started\":" + std::to_string(counters->late_started.load()) +
                           ",\"late_whole\":" + std::to_string(counters->late_whole.load()) +
                           ",\"late_empty\":" + std::to_string(counters->late_empty.load()) +
                           ",\"late_failed\":" + std::to_string(counters->late_failed.load()) +
                           ",\"in_flight\":" + std::to_string(tasks->value()) +
                           ",\"connections\":" + std::to_string(connections()) + "}";
        co_return http::Response::with_body(200, "application/json", std::move(body));
    });
    router->fallback([](http::Request) -> asio::awaitable<http::Response> {
        co_return http::Response::with_body(404, "text/plain; charset=utf-8", "no route\n");
    });
    router->on_handler_exception([] { return respond::error_response(respond::internal_error()); });
    return router;
}

asio::awaitable<void> serve(std::shared_ptr<http::Server> server, std::shared_ptr<rt::Event> stop,
                            std::chrono::milliseconds grace) {
    auto bounded = [](std::shared_ptr<rt::Event> stop, std::chrono::milliseconds grace) -> asio::awaitable<void> {
        co_await stop->wait();
        co_await rt::sleep_for(grace);
    };
    auto outcome = co_await rt::race(server->run(stop->wait()), bounded(stop, grace));
    if (outcome.index() == 1) {
        std::fprintf(stderr, "graceful stop bound passed with %zu connections open\n", server->open_connections());
        server->abort_connections();
    } else if (!std::get<0>(outcome)) {
        std::fprintf(stderr, "server failed: %s\n", std::get<0>(outcome).error().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::size_t workers = 0;
    long grace_ms = 5000;
    auto replies = std::make_shared<Replies>();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--host") host = argv[i + 1];
        else if (flag == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        else if (flag == "--workers") workers = static_cast<std::size_t>(std::atoi(argv[i + 1]));
        else if (flag == "--grace-ms") grace_ms = std::atol(argv[i + 1]);
        else if (flag == "--reply-sse" || flag == "--reply-json") {
            auto text = read_file(argv[i + 1]);
            if (!text) {
                std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
                return 1;
            }
            (flag == "--reply-sse" ? replies->sse : replies->json) = std::move(*text);
        }
    }
    rt::Runtime runtime(workers);
    auto stop = std::make_shared<rt::Event>();
    // Installed before the port is printed, so a stop signal is never the default (fatal) one.
    std::optional<asio::signal_set> signals(std::in_place, runtime.executor(), SIGINT, SIGTERM);
    signals->async_wait([stop](const boost::system::error_code& ec, int) {
        if (!ec) stop->set();
    });
    auto counters = std::make_shared<Counters>();
    auto tasks = std::make_shared<rt::TaskCounter>();
    std::shared_ptr<http::Server> server;
    auto router = make_router(counters, tasks, [&server] { return server ? server->open_connections() : 0; }, replies);
    http::ServerOptions options;
    options.host = host;
    options.port = port;
    auto bound = http::Server::bind(runtime.executor(), router, options);
    if (!bound) {
        std::fprintf(stderr, "failed to bind %s:%u: %s\n", host.c_str(), port, bound.error().c_str());
        return 1;
    }
    server = std::move(*bound);
    bound = std::unexpected(std::string());  // the server must be gone before the runtime
    std::printf("%u\n", server->port());
    std::fflush(stdout);

    // A piped standard input that closes asks for the stop (the test harness dies with it).
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        std::thread([stop] {
            char buffer[256];
            while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            stop->set();
        }).detach();
    }
    auto result = runtime.block_on(serve(server, stop, std::chrono::milliseconds(grace_ms)));
    server.reset();
    signals.reset();
    runtime.shutdown();
    if (!result) {
        std::fprintf(stderr, "serve failed: %s\n", result.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "stopped\n");
    return 0;
}
