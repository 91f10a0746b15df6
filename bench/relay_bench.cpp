// Events per second through the relay: a 200-event Chat stream read from a provider on 127.0.0.1
// through the provider client, and the same body handed to the relay from memory, beside the
// normalizer alone on the same frames. The gap to the normalizer is what the transfer, the
// read-ahead task, the release guard and the pump cost per event.
#include "dialects/dialects.hpp"
#include "failures/open.hpp"
#include "framing/sse.hpp"
#include "upstream/engine.hpp"
#include "upstream/network.hpp"
#include "waterfall/relay/relay.hpp"

#include "unit/waterfall/relay_loopback.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qvn::dialects::Dialect;

constexpr std::int64_t kEvents = 200;

std::string frame(const std::string& delta, const char* finish = nullptr) {
    return R"(data: {"id":"chatcmpl-AkR2xq9Jd0mV7pTz","object":"chat.completion.chunk","created":1733300000,)"
           R"("model":"accounts/fireworks/models/qwen3-235b","choices":[{"index":0,"delta":)" +
           delta + R"(,"logprobs":null,"finish_reason":)" + (finish ? "\"" + std::string(finish) + "\"" : "null") +
           "}]}\n\n";
}

// 198 text deltas, then the finish, the usage and "[DONE]": 200 events (usage and completion).
const std::string& body() {
    static const std::string text = [] {
        static const char* const kWords[] = {"The ",  "gateway ", "relays ", "each ",    "chunk ", "of ",
                                             "the ",  "stream, ", "keeping ", "usage ",  "and ",   "holding ",
                                             "its ", "terminal ", "caf\u00e9 ", "\u2014 "};
        std::string out = frame(R"({"role":"assistant","content":""})");
        for (int i = 0; i < 198; ++i) {
            out += frame(R"({"content":")" + std::string(kWords[i % 16]) + kWords[(i + 5) % 16] + R"("})");
        }
        out += frame("{}", "stop");
        out += R"(data: {"id":"chatcmpl-AkR2xq9Jd0mV7pTz","object":"chat.completion.chunk","choices":[],)"
               R"("usage":{"prompt_tokens":1834,"completion_tokens":612,"total_tokens":2446}})"
               "\n\n";
        out += "data: [DONE]\n\n";
        return out;
    }();
    return text;
}

// The body as 16 KiB reads, as a transfer delivers it.
std::vector<std::string> pieces() {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body().size(); at += 16 * 1024) out.push_back(body().substr(at, 16 * 1024));
    return out;
}

class Threads {
public:
    Threads() : guard_(io.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Threads() {
        guard_.reset();
        std::this_thread::sleep_for(50ms);  // aborted transfers finish their clean-up
        io.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Every event of the relay, counted; -1 when it fails or ends early.
asio::awaitable<std::int64_t> read_all(qvn::relay::UpstreamRelay& relay) {
    const auto start = qvn::rt::Clock::now();
    const auto deadline = start + 60s;
    std::int64_t count = 0;
    for (;;) {
        auto next = co_await relay.next_event(deadline, 60s, start);
        if (!next) co_return -1;
        if (!*next) co_return count;
        benchmark::DoNotOptimize(**next);
        ++count;
    }
}

asio::awaitable<std::int64_t> open_and_read(const qvn::upstream::network::UpstreamClient* client, std::string url) {
    qvn::upstream::OpenRequest request{std::move(url), {}, "bench", boost::json::object{{"stream", true}},
                                       std::nullopt, Dialect::openai_compatible};
    auto opened = co_await qvn::upstream::open_stream(5s, *client, std::move(request));
    if (!opened) co_return -1;
    qvn::relay::UpstreamRelay relay(std::move(*opened), Dialect::openai_compatible, qvn::rt::Clock::now() + 60s);
    co_return co_await read_all(relay);
}

void report(benchmark::State& state, std::int64_t events) {
    state.SetItemsProcessed(state.iterations() * events);
    state.counters["ns_per_event"] = benchmark::Counter(
        static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RelayLoopbackProvider(benchmark::State& state) {
    qvn::relay::loopback::Provider provider([] { return qvn::relay::loopback::Answer{pieces(), false}; });
    Threads threads;
    {
        auto client = qvn::upstream::network::UpstreamClient::create(threads.io.get_executor(), {});
        if (!client) {
            state.SkipWithError("no client");
            return;
        }
        for (auto _ : state) {
            if (threads.run(open_and_read(&*client, provider.url())) != kEvents) {
                state.SkipWithError("unexpected event count");
                break;
            }
        }
    }
    report(state, kEvents);
}
BENCHMARK(BM_RelayLoopbackProvider)->UseRealTime();

// The body from memory in 16 KiB reads: the relay without the network.
class MemoryBody final : public qvn::upstream::engine::BodySource {
public:
    explicit MemoryBody(const std::vector<std::string>* pieces) : pieces_(pieces) {}
    asio::awaitable<std::optional<qvn::upstream::engine::BodyRead>> read_until(qvn::rt::Instant) override {
        if (next_ == pieces_->size()) co_return qvn::upstream::engine::BodyRead(std::optional<std::string>());
        co_return qvn::upstream::engine::BodyRead(std::optional<std::string>((*pieces_)[next_++]));
    }

private:
    const std::vector<std::string>* pieces_;
    std::size_t next_ = 0;
};

asio::awaitable<std::int64_t> relay_memory(const std::vector<std::string>* pieces) {
    qvn::upstream::engine::Response response;
    response.status = 200;
    response.body = qvn::upstream::engine::BodyStream(std::make_unique<MemoryBody>(pieces));
    qvn::relay::UpstreamRelay relay(std::move(response), Dialect::openai_compatible, qvn::rt::Clock::now() + 60s);
    co_return co_await read_all(relay);
}

void BM_RelayMemoryBody(benchmark::State& state) {
    const auto body_pieces = pieces();
    Threads threads;
    for (auto _ : state) {
        if (threads.run(relay_memory(&body_pieces)) != kEvents) {
            state.SkipWithError("unexpected event count");
            break;
        }
    }
    report(state, kEvents);
}
BENCHMARK(BM_RelayMemoryBody)->UseRealTime();

// The same on one thread that runs the loop itself: the relay's own work, without thread hand-offs.
void BM_RelayMemoryBodyOneThread(benchmark::State& state) {
    const auto body_pieces = pieces();
    asio::io_context io(1);
    for (auto _ : state) {
        auto result = asio::co_spawn(io, relay_memory(&body_pieces), asio::use_future);
        io.restart();
        io.run();
        if (result.get() != kEvents) {
            state.SkipWithError("unexpected event count");
            break;
        }
    }
    report(state, kEvents);
}
BENCHMARK(BM_RelayMemoryBodyOneThread);

// Feeds decoded frames to the normalizer, counting the events; false (and the benchmark
// skipped) when a frame fails.
template <class Frames>
bool normalize(benchmark::State& state, qvn::dialects::Normalizer& normalizer, const Frames& frames,
               std::int64_t& count) {
    for (const auto& f : frames) {
        auto events = normalizer.feed(f);
        if (!events) {
            state.SkipWithError("a frame failed");
            return false;
        }
        count += static_cast<std::int64_t>(events->size());
        benchmark::DoNotOptimize(events->data());
    }
    return true;
}

// Baseline: the normalizer alone on the same frames, already decoded.
void BM_NormalizerAlone(benchmark::State& state) {
    qvn::sse::SseDecoder decoder;
    auto frames = decoder.feed(body());
    if (!frames) {
        state.SkipWithError("the body did not frame");
        return;
    }
    for (auto _ : state) {
        qvn::dialects::Normalizer normalizer(Dialect::openai_compatible);
        std::int64_t count = 0;
        if (!normalize(state, normalizer, *frames, count)) return;
        auto ended = normalizer.on_stream_end();
        if (ended) count += static_cast<std::int64_t>(ended->size());
        if (count != kEvents) {
            state.SkipWithError("unexpected event count");
            return;
        }
    }
    report(state, kEvents);
}
BENCHMARK(BM_NormalizerAlone);

}  // namespace

namespace {

// Framing and normalizing the same 16 KiB reads without the relay: what the relay adds on top
// of its decoder and normalizer.
void BM_FramingAndNormalizer(benchmark::State& state) {
    const auto body_pieces = pieces();
    for (auto _ : state) {
        qvn::sse::SseDecoder decoder;
        qvn::dialects::Normalizer normalizer(Dialect::openai_compatible);
        std::int64_t count = 0;
        for (const auto& piece : body_pieces) {
            auto frames = decoder.feed(piece);
            if (!frames) {
                state.SkipWithError("a piece did not frame");
                return;
            }
            if (!normalize(state, normalizer, *frames, count)) return;
        }
        auto ended = normalizer.on_stream_end();
        if (ended) count += static_cast<std::int64_t>(ended->size());
        if (count != kEvents) {
            state.SkipWithError("unexpected event count");
            return;
        }
    }
    report(state, kEvents);
}
BENCHMARK(BM_FramingAndNormalizer);

}  // namespace
