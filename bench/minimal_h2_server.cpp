// Baseline for the HTTP/2 load figures: the smallest cleartext (prior knowledge) nghttp2 server
// that answers GET /health/live with the gateway's body, on one io_context run by one thread
// per CPU, one coroutine per connection alternating reads and writes.
//
//   minimal_h2_server [--port N] [--threads N]
// Prints the bound port on stdout, serves 127.0.0.1 only, stops on SIGINT or SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLiveBody = R"({"status":"live"})";
constexpr std::string_view kLivePath = "/health/live";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// What is remembered of one request between its header callbacks and the end of its response.
// nghttp2 holds a raw pointer to it, so it must stay at the same address until the stream closes.
struct Stream {
    bool live_path = false;
    bool get = false;
    bool head = false;
    std::size_t sent = 0;  // body bytes handed to nghttp2 so far
};

// The no-copy flags make nghttp2 keep these pointers until the frame has been serialized, which
// happens after respond() has returned. Names and values must therefore have static storage, as
// the literals and the static length string do. The casts are there because nghttp2_nv has
// non-const pointers; the library does not write through them.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// nghttp2 calls this from nghttp2_session_mem_send when it has room for a DATA frame. With room
// for 17 bytes or more, the whole body goes out in one call that also sets EOF. With room for 10,
// the first call copies 10 and the second copies 7 and sets EOF.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, kLiveBody.size() - stream->sent);
    std::memcpy(buf, kLiveBody.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == kLiveBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// Only queues the response; the bytes are produced when the session loop next drains nghttp2.
int respond(nghttp2_session* session, std::int32_t stream_id, Stream* stream) {
    // Static because the header entries point into it after this function returns.
    static const std::string length = std::to_string(kLiveBody.size());
    const bool live = stream->live_path && (stream->get || stream->head);
    std::array<nghttp2_nv, 3> headers{header(":status", live ? "200" : "404"),
                                      header("content-type", "application/json"),
                                      header("content-length", live ? std::string_view(length) : "0")};
    // Without a data provider nghttp2 ends the stream on the HEADERS frame. That suits the 404,
    // whose length is "0", and HEAD, which still announces "17" but sends no body.
    if (!live || stream->head) return nghttp2_submit_response(session, stream_id, headers.data(), headers.size(), nullptr);
    nghttp2_data_provider provider{};
    provider.source.ptr = stream;
    provider.read_callback = read_body;
    return nghttp2_submit_response(session, stream_id, headers.data(), headers.size(), &provider);
}

// The connection owns its streams, so that a session torn down mid-request leaks nothing.
using Streams = std::unordered_map<std::int32_t, Stream>;

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // Trailers also arrive as HEADERS but in another category, so they do not get a new entry here
    // and the request keeps the one it has.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& streams = *static_cast<Streams*>(user_data);
    // Pointers to unordered_map elements survive a rehash, so this one stays valid while other
    // streams are added, until on_stream_close erases the entry.
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, &streams[frame->hd.stream_id]);
    return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    // Pseudo-headers may come in either order, so the results are just recorded here and combined
    // in respond(). The path must match in full: "/health/live?x=1" gives a 404.
    if (key == ":path") stream->live_path = text == kLivePath;
    else if (key == ":method") {
        stream->get = text == "GET";
        stream->head = text == "HEAD";
    }
    return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    // The request is complete when END_STREAM arrives: on HEADERS for a plain GET, on the last
    // DATA frame or on trailers when there is a body. Answering here rather than in on_header
    // means that all the headers have been seen.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
        return 0;
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr) return 0;
    // A callback failure makes nghttp2_session_mem_recv return a negative value, which ends the
    // connection in session().
    return respond(session, frame->hd.stream_id, stream) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    // Nothing may use the Stream pointer after this. By now nghttp2 has finished with the stream,
    // so read_body will not be called for it again.
    static_cast<Streams*>(user_data)->erase(stream_id);
    return 0;
}

// Owns the callback table and ties the stages together: begin headers creates the Stream, header
// fills it, frame received answers, and stream close removes it.
struct Callbacks {
    nghttp2_session_callbacks* raw = nullptr;
    Callbacks() {
        nghttp2_session_callbacks_new(&raw);
        nghttp2_session_callbacks_set_on_begin_headers_callback(raw, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(raw, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(raw, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(raw, on_stream_close);
    }
    ~Callbacks() { nghttp2_session_callbacks_del(raw); }
};

struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

asio::awaitable<void> session(tcp::socket socket) {
    // Built once, on the first connection, and shared by all of them. It is not changed after
    // construction, so sessions on different threads can read it together.
    static const Callbacks callbacks;
    socket.set_option(tcp::no_delay(true));
    Streams streams;  // outlives the session below
    nghttp2_session* raw = nullptr;
    if (nghttp2_session_server_new(&raw, callbacks.raw, &streams) != 0) co_return;
    // Declared after streams, so it is destroyed first and the session never outlives the map its
    // user data points to.
    std::unique_ptr<nghttp2_session, SessionDeleter> h2(raw);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // Queues the server's SETTINGS frame. The loop writes before it reads, so this goes out
    // without waiting for the client.
    if (nghttp2_submit_settings(h2.get(), NGHTTP2_FLAG_NONE, settings, 1) != 0) co_return;

    std::array<std::uint8_t, 16 * 1024> input{};
    std::string output;
    for (;;) {
        // Everything nghttp2 has queued goes out in one write before the next read.
        const std::uint8_t* chunk = nullptr;
        ssize_t produced = 0;
        // A chunk is valid only until the next nghttp2_session_mem_send call, hence the copy into
        // output. If one read brought ten requests, their ten responses are gathered here and
        // leave in one write.
        while ((produced = nghttp2_session_mem_send(h2.get(), &chunk)) > 0)
            output.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(produced));
        if (produced < 0) break;
        if (!output.empty()) {
            // The coroutine has one operation pending at a time, so the session and the buffers
            // are never used by two threads at once, even though it may resume on a different
            // thread.
            auto [error, written] = co_await asio::async_write(socket, asio::buffer(output), kNoThrow);
            if (error) break;
            output.clear();
        }
        // Both are zero once nghttp2 considers the connection over, for example after a GOAWAY.
        // Checking after the write lets the final frames out first.
        if (nghttp2_session_want_read(h2.get()) == 0 && nghttp2_session_want_write(h2.get()) == 0) break;
        auto [error, received] = co_await socket.async_read_some(asio::buffer(input), kNoThrow);
        if (error) break;
        // Runs the callbacks above for whatever frames these bytes complete. nghttp2 keeps partial
        // frames itself, so a frame may be split across reads. A negative result is a fatal
        // session error.
        if (nghttp2_session_mem_recv(h2.get(), input.data(), received) < 0) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
        // Reported when the acceptor is closed or cancelled, after which no accept can succeed.
        if (error == asio::error::operation_aborted) co_return;
        if (error) continue;  // e.g. out of descriptors: keep the listener up
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

unsigned parse_count(const char* text, unsigned fallback) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // Rejects text with no digits, text with anything after the number such as "8k", and values
    // above 65535, which includes overflow since strtoul then returns its maximum. The limit
    // applies to thread counts too.
    if (end == text || *end != '\0' || value > 65535) return fallback;
    return static_cast<unsigned>(value);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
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
    // These calls throw on failure, so if the port is taken the program ends before it prints one.
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping does not wait for open connections: handlers already running finish, and suspended
    // sessions are dropped when the context is destroyed.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : pool) thread.join();
    return 0;
}
