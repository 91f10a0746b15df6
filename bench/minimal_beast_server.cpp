// Baseline for the HTTP/1.1 load figures: the smallest keep-alive Beast server that answers
// GET /health/live with the gateway's body, on one io_context run by one thread per CPU.
//
//   minimal_beast_server [--port N] [--threads N]
// Prints the bound port on stdout, serves 127.0.0.1 only, stops on SIGINT or SIGTERM.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLiveBody = R"({"status":"live"})";
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the loops below can branch on it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A path other than the live one, or a method other than GET and HEAD, gets a 404 with an empty
// body. The version and keep-alive choice are taken from the request.
http::response<http::string_body> answer(const http::request<http::empty_body>& request) {
    const bool live = request.target() == "/health/live" &&
                      (request.method() == http::verb::get || request.method() == http::verb::head);
    http::response<http::string_body> response{live ? http::status::ok : http::status::not_found,
                                               request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    if (live && request.method() == http::verb::get) response.body() = kLiveBody;
    response.prepare_payload();
    // For HEAD the body stays empty, so prepare_payload() has just set a length of 0. This must
    // come after it to announce the 17 bytes a GET would return.
    if (live && request.method() == http::verb::head) response.content_length(kLiveBody.size());
    return response;
}

asio::awaitable<void> session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may pull in the start of the next pipelined request,
    // and those bytes must still be there for the next parser.
    beast::flat_buffer buffer;
    for (;;) {
        // A Beast parser handles a single message, so each request needs a new one.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        // A request that carries a body fails the read, which ends the connection without a
        // response.
        parser.body_limit(0);
        auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
        if (read_error) break;
        auto response = answer(parser.get());
        auto [write_error, written] = co_await http::async_write(stream, response, kNoThrow);
        if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
        // A closed or cancelled acceptor reports this error, and retrying it would spin forever.
        if (error == asio::error::operation_aborted) co_return;
        if (error) continue;  // e.g. out of descriptors: keep the listener up
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

// Accepts a whole decimal number up to 65535 and returns the fallback otherwise. "80x" stops at
// the x, "" consumes nothing, and "-1" wraps to a huge value, so all three fall back.
unsigned parse_count(const char* text, unsigned fallback) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 65535) return fallback;
    return static_cast<unsigned>(value);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // Arguments are taken in pairs: a last flag without a value is ignored, and an unknown flag is
    // skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--port") port = parse_count(argv[i + 1], 0);
        else if (flag == "--threads") threads = std::max(1u, parse_count(argv[i + 1], threads));
    }

    asio::io_context io(static_cast<int>(threads));
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Port 0 lets the system choose, so the real port is read back from the socket. It is printed
    // after listen(), and flushed because a piped stdout is buffered, so whoever reads it can
    // connect at once.
    std::printf("%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);

    std::vector<std::thread> pool;
    // Counting starts at 1 because the main thread also runs the context. io.stop() makes all the
    // run() calls return, which lets the joins finish.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : pool) thread.join();
    return 0;
}
