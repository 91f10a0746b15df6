// A provider on 127.0.0.1 whose streamed answer the test writes step by step: each request gets a
// chunked head at once, then the chunks, the end or a cut connection as the test feeds them (from
// any thread). Tests of reading a body as it arrives use it to decide what has arrived when.
#pragma once
#include "support/http1_test_server.hpp"
#include "upstream/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace qvn::test {

class FedBodyServer {
public:
    std::string url() const { return server_.url("/v1/chat/completions"); }
    void chunk(std::string text) { feed({Step::Kind::chunk, std::move(text)}); }
    void end() { feed({Step::Kind::end, {}}); }
    // Closes the connection in the middle of the body (the client reads an error).
    void cut() { feed({Step::Kind::cut, {}}); }
    int requests() const { return static_cast<int>(server_.requests().size()); }

private:
    struct Step {
        enum class Kind { chunk, end, cut } kind;
        std::string text;
    };

    void feed(Step step) {
        {
            std::lock_guard lock(mutex_);
            steps_.push_back(std::move(step));
        }
        fed_.notify_all();
    }

    std::optional<Step> next(const std::atomic<bool>& stopping) {
        std::unique_lock lock(mutex_);
        while (steps_.empty()) {
            if (stopping) return std::nullopt;
            fed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        return step;
    }

    bool serve(int fd, upstream::testing::Http1Server& server) {
        using upstream::testing::send_all;
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return false;
        for (;;) {
            auto step = next(server.stopping);
            if (!step) return false;
            switch (step->kind) {
                case Step::Kind::chunk: {
                    char size[20];
                    std::snprintf(size, sizeof size, "%zx\r\n", step->text.size());
                    if (!send_all(fd, std::string(size) + step->text + "\r\n")) return false;
                    break;
                }
                case Step::Kind::end:
                    return send_all(fd, "0\r\n\r\n");
                case Step::Kind::cut:
                    ::shutdown(fd, SHUT_RDWR);
                    return false;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable fed_;
    std::deque<Step> steps_;
    // Last: its threads stop before the feed goes.
    upstream::testing::Http1Server server_{
        [this](int fd, const upstream::testing::RecordedRequest&, upstream::testing::Http1Server& server) {
            return serve(fd, server);
        }};
};

// Starts a streamed request to `url` on the engine (from a coroutine on the worker that is to
// read it) and gives its body once the head is in; aborts the test process without one.
inline boost::asio::awaitable<upstream::engine::BodyStream> open_fed_body(
    std::shared_ptr<upstream::engine::Engine> engine, std::string url) {
    upstream::engine::RequestSpec spec;
    spec.url_text = std::move(url);
    spec.body = R"({"stream":true})";
    auto pending = engine->start(std::move(spec));
    auto head = co_await pending.head(upstream::engine::Clock::now() + std::chrono::seconds(10));
    if (!head) std::abort();
    co_return std::move(head->body);
}

}  // namespace qvn::test
