// Dropping a waiting next_event loses nothing: a stream read with every call raced against a
// 1 ms timer, thousands of calls given up mid-wait, yields exactly the events of a plain read.
#include "waterfall/relay/relay.hpp"

#include "relay_test_support.hpp"
#include "rt/race.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvn::relay {
namespace {

namespace asio = boost::asio;
using testing::Threads;
using testing::sse;
using dialects::Dialect;
using namespace std::chrono_literals;

// The body cut into pieces of 1 to 49 bytes, the same for every run.
std::vector<std::string> pieces_of(const std::string& body) {
    std::vector<std::string> out;
    std::uint32_t state = 12345;
    for (std::size_t at = 0; at < body.size();) {
        state = state * 1103515245u + 12345u;
        const std::size_t size = 1 + (state >> 16) % 49;
        out.push_back(body.substr(at, size));
        at += size;
    }
    return out;
}

std::string chat_body() {
    std::string body;
    for (int i = 0; i < 300; ++i) {
        body += sse(R"({"choices":[{"index":0,"delta":{"content":"word )" + std::to_string(i) + R"( "}}]})");
    }
    body += sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    body += sse(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":300}})");
    body += "data: [DONE]\n\n";
    return body;
}

std::string gemini_body() {
    std::string body;
    for (int i = 0; i < 100; ++i) {
        body += sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"part )" + std::to_string(i) +
                    R"( "}]}}]})");
    }
    // The terminal is held for trailing usage, which follows in the next frame.
    body += sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"."}]},"finishReason":"STOP"}]})");
    body += sse(R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":101,"totalTokenCount":104}})");
    return body;
}

struct Read {
    std::vector<std::string> outcomes;
    int given_up = 0;  // calls dropped while they waited
};

bool final_line(const std::string& line) { return line == "end" || line.starts_with("failure"); }

asio::awaitable<Read> read_plain(UpstreamRelay* relay, rt::Instant deadline) {
    Read read;
    const auto start = rt::Clock::now();
    do {
        read.outcomes.push_back(testing::outcome(co_await relay->next_event(deadline, 60s, start)));
    } while (!final_line(read.outcomes.back()));
    co_return read;
}

// Every call races a 1 ms timer. The body's next piece is released only after the timer has
// won two to four times, so every piece costs dropped calls, some just as data arrives.
asio::awaitable<Read> read_raced(UpstreamRelay* relay, std::shared_ptr<testing::BodyScript> script,
                                 std::vector<std::string> pieces, rt::Instant deadline) {
    Read read;
    const auto start = rt::Clock::now();
    std::size_t next = 0;
    int owed = 1;
    for (;;) {
        auto raced = co_await rt::race(relay->next_event(deadline, 60s, start), rt::sleep_for(1ms));
        if (raced.index() == 1) {
            ++read.given_up;
            if (--owed > 0) continue;
            owed = 2 + read.given_up % 3;
            if (next < pieces.size()) {
                script->push(std::move(pieces[next++]));
            } else if (next == pieces.size()) {
                script->end();
                ++next;
            }
            continue;
        }
        read.outcomes.push_back(testing::outcome(std::get<0>(raced)));
        if (final_line(read.outcomes.back())) co_return read;
    }
}

TEST(RelayCancellation, ARacedReadYieldsExactlyTheEventsOfAPlainOne) {
    struct Case {
        Dialect dialect;
        std::string body;
    };
    const std::vector<Case> cases = {{Dialect::openai_compatible, chat_body()},
                                     {Dialect::gemini_generate_content, gemini_body()}};
    int total_given_up = 0;
    for (const auto& c : cases) {
        const auto pieces = pieces_of(c.body);
        Threads threads;
        const auto deadline = rt::Clock::now() + 10min;

        auto plain_script = std::make_shared<testing::BodyScript>();
        for (const auto& piece : pieces) plain_script->push(piece);
        plain_script->end();
        UpstreamRelay plain(testing::response_of(plain_script), c.dialect, deadline);
        const auto expected = threads.run(read_plain(&plain, deadline));
        ASSERT_EQ(expected.outcomes.back(), "end") << c.dialect.name();
        ASSERT_GT(expected.outcomes.size(), 100u);

        auto raced_script = std::make_shared<testing::BodyScript>();
        UpstreamRelay raced(testing::response_of(raced_script), c.dialect, deadline);
        const auto got = threads.run(read_raced(&raced, raced_script, pieces, deadline));
        EXPECT_EQ(got.outcomes, expected.outcomes) << c.dialect.name();
        EXPECT_GE(got.given_up, static_cast<int>(pieces.size())) << c.dialect.name();
        total_given_up += got.given_up;
    }
    EXPECT_GT(total_given_up, 2000);
}

}  // namespace
}  // namespace qvn::relay
