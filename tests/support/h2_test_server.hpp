// An HTTP/2 server the provider-client tests run on 127.0.0.1 (nghttp2, over TLS with ALPN or
// cleartext with prior knowledge) answering each request from a script, the standard script of
// those tests, and the fixture that reaches the TLS server by the name "localhost".
#pragma once
#include "support/loopback_listener.hpp"
#include "support/upstream_test_support.hpp"
#include "upstream/network.hpp"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvn::upstream::testing {

// Runs an HTTP/2 server on loopback for tests and answers from a function that maps a request to a
// response. One thread accepts connections and starts a thread for each, which owns an nghttp2
// session and a map of its open streams. The session's callbacks gather headers and body into the
// map, record the request once the client ends its side, ask the script and submit the answer,
// which a read callback then feeds out piece by piece. Connections share the request list under a
// mutex, and a stop flag that their loops poll. The test fixture at the end supplies the
// certificate and a matching client.
struct H2Request {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct H2Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Reset the stream once this many body bytes are out.
    std::optional<std::size_t> reset_after;
};

// Answers each request by its script; nothing (no answer) leaves the stream open.
class H2Server {
public:
    using Script = std::function<std::optional<H2Response>(const H2Request&)>;

    // With a certificate the server speaks TLS and offers only "h2" by ALPN.
    explicit H2Server(Script script, const TestCertificate* certificate = nullptr)
        : script_(std::move(script)) {
        // Having a context is what marks the server as TLS from here on: url() picks its scheme by
        // it and serve() decides by it whether to shake hands.
        if (certificate != nullptr) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            use_certificate(ctx_, *certificate);
            SSL_CTX_set_alpn_select_cb(ctx_, &H2Server::select_h2, nullptr);
        }
        const auto listener = qvn::test::listen_on_loopback(16);
        listener_ = listener.fd;
        port_ = listener.port;
        // Started last, because the new thread reads listener_ at once and its connections use
        // ctx_ and script_.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~H2Server() {
        // The flag goes up before the listener is shut down, so that the accept call woken by the
        // shutdown finds it set and the loop ends. Connection loops see it after at most one 20 ms
        // poll when they are idle.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // The acceptor is joined first because it appends to workers_; after that the vector no
        // longer changes and can be walked without a lock. The context goes last, since connection
        // threads make their SSL objects from it.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    std::string url(std::string_view path) const {
        return (ctx_ != nullptr ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) +
               std::string(path);
    }
    int connections() const { return connections_; }
    std::vector<H2Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Stream {
        H2Request request;
        H2Response response;
        // Body bytes already handed to nghttp2; read_body resumes from here and never lets it pass
        // the body's size or reset_after.
        std::size_t sent = 0;
    };
    // State of one connection, passed to the nghttp2 callbacks as their user pointer. It lives on
    // the stack of serve(), so the session must be deleted before that function returns. Only that
    // connection's thread touches it, so streams needs no lock.
    struct Connection {
        H2Server* server;
        int fd;
        SSL* ssl;
        std::map<std::int32_t, Stream> streams;

        // Loops because a write may take only part of the data. MSG_NOSIGNAL turns a write to a
        // vanished peer into an error instead of a SIGPIPE that would kill the test process.
        bool write_all(const uint8_t* data, std::size_t length) {
            std::size_t done = 0;
            while (done < length) {
                ssize_t n = ssl != nullptr ? SSL_write(ssl, data + done, static_cast<int>(length - done))
                                           : ::send(fd, data + done, length - done, MSG_NOSIGNAL);
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        }
        ssize_t read_some(uint8_t* buffer, std::size_t size) {
            return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
        }
        // Bytes OpenSSL has already decrypted are no longer in the socket, so poll() would not
        // report them; serve() asks here before it waits.
        bool buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
    };

    static int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                         unsigned int in_length, void*) {
        // ALPN's wire form is a length byte followed by the name, hence 2 and then "h2". The array
        // is static because the chosen pointer may point into it after the callback returns.
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        // The return value has to be checked, since OpenSSL sets the output even when the lists
        // share nothing. A client that offers ALPN without h2 has its handshake ended by an alert.
        if (SSL_select_next_proto(&chosen, out_length, kH2, sizeof kH2, in, in_length) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        auto* c = static_cast<Connection*>(user);
        // A failed write becomes a callback failure, which makes nghttp2_session_send return an
        // error and so ends the loop in serve().
        if (!c->write_all(data, length)) return NGHTTP2_ERR_CALLBACK_FAILURE;
        return static_cast<ssize_t>(length);
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Connection*>(user);
        // Indexing the map creates the stream's entry. Only the header block that opens a request
        // does so; trailers find the entry already there.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            c->streams[frame->hd.stream_id];
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                         const uint8_t* value, size_t value_length, uint8_t, void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams.find(frame->hd.stream_id);
        if (it == c->streams.end()) return 0;
        std::string key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        // The path gets its own field; other pseudo-headers such as ":method" land in the map with
        // their colon. When a name comes twice, the later value replaces the earlier one.
        if (key == ":path") it->second.request.path = text;
        else it->second.request.headers[key] = text;
        return 0;
    }

    static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length, void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams.find(stream_id);
        if (it != c->streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
        auto* c = static_cast<Connection*>(user);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        Stream& s = it->second;
        // This error makes nghttp2 reset the one stream and leaves the connection usable for
        // others.
        if (s.response.reset_after && s.sent >= *s.response.reset_after) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        std::size_t left = s.response.body.size() - s.sent;
        std::size_t n = std::min(left, length);
        // Stops the piece exactly at the reset point. For a 50,000-byte body with reset_after
        // 20,000, asked for 16,384 bytes at a time, the calls give 16,384, then 3,616, and the
        // third fails.
        if (s.response.reset_after) n = std::min(n, *s.response.reset_after - s.sent);
        std::memcpy(buffer, s.response.body.data() + s.sent, n);
        s.sent += n;
        // The end flag goes out with the last bytes. An empty body sets it on the first call with
        // n = 0.
        if (s.sent == s.response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Connection*>(user);
        // The request is complete when the client's END_STREAM arrives, on the headers if there is
        // no body or on the last data frame otherwise. on_data has appended that frame's bytes by
        // then.
        bool ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                     (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (!ended) return 0;
        auto it = c->streams.find(frame->hd.stream_id);
        if (it == c->streams.end()) return 0;
        {
            // Recorded before the script is asked, so a request that gets no answer still shows in
            // requests(). The lock ends with this block, so a script may call requests() without
            // locking the mutex twice.
            std::lock_guard lock(c->server->mutex_);
            c->server->requests_.push_back(it->second.request);
        }
        auto answer = c->server->script_(it->second.request);
        if (!answer) return 0;
        it->second.response = std::move(*answer);
        // The header entries built below hold bare pointers, so the status text needs an owner
        // until nghttp2_submit_response has copied them.
        std::vector<std::string> texts;
        texts.push_back(std::to_string(it->second.response.status));
        std::vector<nghttp2_nv> nva;
        auto add = [&](const std::string& name, const std::string& value) {
            nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                           const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(),
                           value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        // A named string rather than a temporary, because add() keeps a pointer to its characters.
        // It is added first, as HTTP/2 requires pseudo-headers to come before ordinary ones.
        static const std::string kStatus = ":status";
        add(kStatus, texts[0]);
        for (const auto& [name, value] : it->second.response.headers) add(name, value);
        nghttp2_data_provider provider{};
        provider.read_callback = &H2Server::read_body;
        // Only queues the answer; the next nghttp2_session_send in serve() sends it and calls
        // read_body as flow control allows.
        nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), &provider);
        return 0;
    }

    static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
        static_cast<Connection*>(user)->streams.erase(stream_id);
        return 0;
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        Connection connection{this, fd, ssl, {}};
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_send_callback(callbacks, &H2Server::on_send);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Server::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Server::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Server::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Server::on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Server::on_close);
        nghttp2_session* session = nullptr;
        nghttp2_session_server_new(&session, callbacks, &connection);
        // The session has its own copy of the callback table, so the table can go at once.
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
        // Each round first sends what is queued, then waits up to 20 ms for input. The short wait
        // lets an idle connection notice stopping_; a timeout just starts the next round.
        while (!stopping_ && (nghttp2_session_want_read(session) || nghttp2_session_want_write(session))) {
            if (nghttp2_session_send(session) != 0) break;
            if (!connection.buffered()) {
                pollfd p{fd, POLLIN, 0};
                int ready = ::poll(&p, 1, 20);
                if (ready < 0) break;
                if (ready == 0) continue;
            }
            uint8_t buffer[65536];
            ssize_t n = connection.read_some(buffer, sizeof buffer);
            if (n <= 0) break;
            // Feeding the bytes in runs the callbacks above on this thread, and any answers they
            // queue go out at the top of the next round.
            if (nghttp2_session_mem_recv(session, buffer, static_cast<size_t>(n)) < 0) break;
        }
        nghttp2_session_del(session);
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
    }

    Script script_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    // Guards requests_, which connection threads append to while the test reads copies.
    mutable std::mutex mutex_;
    std::vector<H2Request> requests_;
};

// Body bytes that show where a byte went missing or came twice.
inline char pattern_at(std::size_t i) { return static_cast<char>('A' + i % 19); }

// The letters run from A to S and start again at index 19. As 19 does not divide a power of two,
// losing a 16,384-byte block shifts the letters by 6 and shows in a comparison.
inline std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern_at(i);
    return out;
}

// The answers the HTTP/2 tests expect, by path: a streamed body, small and large bodies, a
// throttled answer, a stream reset midway, no answer at all, and 404 for anything else.
inline std::optional<H2Response> h2_script(const H2Request& request) {
    if (request.path == "/ok") return H2Response{200, {{"x-one", "1"}, {"content-type", "text/event-stream"}}, pattern(100'000)};
    if (request.path == "/small") return H2Response{200, {}, pattern(1'000)};
    if (request.path == "/large") return H2Response{200, {}, pattern(8u << 20)};
    if (request.path == "/throttle") return H2Response{429, {{"retry-after", "7"}}, ""};
    // The last value is reset_after: the client gets 20,000 of 50,000 bytes and then a stream
    // reset.
    if (request.path == "/reset") return H2Response{200, {}, pattern(50'000), 20'000};
    if (request.path == "/stall") return std::nullopt;
    return H2Response{404, {}, "{}"};
}

// TLS with ALPN, the name "localhost" pinned to 127.0.0.1.
class UpstreamHttp2 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made once and shared by the whole suite; the CA file on disk is what lets clients trust
        // this certificate.
        certificate_ = new TestCertificate(make_certificate());
        ca_file_ = new std::string(write_ca_file(*certificate_, "http2_test"));
    }
    static void TearDownTestSuite() {
        // The file is removed before the string that holds its path is deleted.
        std::remove(ca_file_->c_str());
        delete ca_file_;
        delete certificate_;
    }
    network::UpstreamClient h2_client(Runtime& runtime) {
        auto resolver = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
        auto client = network::UpstreamClient::create(runtime.io.get_executor(),
                                                      pinned_tls_settings(*ca_file_, resolver));
        if (!client) std::abort();
        return std::move(*client);
    }
    static const TestCertificate& certificate() { return *certificate_; }

private:
    static inline TestCertificate* certificate_ = nullptr;
    static inline std::string* ca_file_ = nullptr;
};

}  // namespace qvn::upstream::testing
