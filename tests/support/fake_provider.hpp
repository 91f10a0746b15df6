// A provider client for unit tests: each `open` is answered from a script (a status with
// headers and body chunks that may arrive late or be cut off, a head that never comes, a
// refused endpoint, a transport error), and every request it got is recorded. Waits honour the
// head deadline, the body read deadline and per-operation cancellation like the real client.
#pragma once
#include "upstream/engine.hpp"
#include "upstream/http.hpp"
#include "upstream/provider_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::test {

namespace fake_provider {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using upstream::http::ErrorKind;
using upstream::http::HttpError;

// The errors the real client gives for a passed deadline and a cancelled wait.
inline HttpError deadline_error() {
    HttpError error{ErrorKind::other, true, {{"operation timed out", false}, {"the response did not arrive before the deadline", false}}};
    return error;
}
inline HttpError cancelled_error() { return HttpError{ErrorKind::other, false, {{"operation was cancelled", false}}}; }

// A body broken off by the peer, as the client reports it.
inline HttpError body_cut(std::string cause = "Connection reset by peer") {
    return HttpError{ErrorKind::body, false, {{"error reading the response body", false}, {std::move(cause), false}}};
}

// A connection that could not be made.
inline HttpError connect_failure(std::string cause = "Connection refused") {
    return HttpError{ErrorKind::request, false, {{"error sending request", false}, {std::move(cause), true}}};
}

struct Chunk {
    std::string bytes;
    // How long after it is first asked for the chunk becomes readable.
    std::chrono::milliseconds delay{0};
};

// Counts what happened to the bodies and opens of one fake; shared with the bodies it made.
struct Tally {
    std::atomic<int> bodies_made{0};
    std::atomic<int> bodies_dropped{0};
    std::atomic<int> opens_cancelled{0};
    std::atomic<int> reads_cancelled{0};
};

// A response body that plays its chunks in order, then ends, or fails with `cut` if set. A read
// that is cancelled or reaches its deadline first loses nothing.
class ScriptedBody final : public upstream::engine::BodySource {
public:
    ScriptedBody(std::vector<Chunk> chunks, std::optional<HttpError> cut, std::shared_ptr<Tally> tally)
        : chunks_(chunks.begin(), chunks.end()), cut_(std::move(cut)), tally_(std::move(tally)) {
        tally_->bodies_made++;
    }
    ~ScriptedBody() override { tally_->bodies_dropped++; }

    asio::awaitable<std::optional<upstream::engine::BodyRead>> read_until(Clock::time_point deadline) override {
        using upstream::engine::BodyRead;
        if (chunks_.empty()) {
            if (cut_) co_return BodyRead(std::unexpected(*cut_));
            co_return BodyRead(std::optional<std::string>());
        }
        if (!ready_at_) ready_at_ = Clock::now() + chunks_.front().delay;
        if (*ready_at_ > Clock::now()) {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, std::min(*ready_at_, deadline));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) {
                tally_->reads_cancelled++;
                co_return BodyRead(std::unexpected(cancelled_error()));
            }
            // A chunk that is ready at the deadline wins.
            if (*ready_at_ > Clock::now()) co_return std::nullopt;
        }
        std::string bytes = std::move(chunks_.front().bytes);
        chunks_.pop_front();
        ready_at_.reset();
        co_return BodyRead(std::optional<std::string>(std::move(bytes)));
    }

private:
    std::deque<Chunk> chunks_;
    std::optional<HttpError> cut_;
    std::shared_ptr<Tally> tally_;
    std::optional<Clock::time_point> ready_at_;
};

}  // namespace fake_provider

// How one open is answered.
struct FakeAnswer {
    enum class Kind : unsigned char { respond, never, refused, transport };
    Kind kind = Kind::respond;
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<fake_provider::Chunk> chunks;
    // Set: after the chunks the body breaks with this error instead of ending.
    std::optional<upstream::http::HttpError> cut;
    // How long the head takes; a head later than the open's deadline is a time-out.
    std::chrono::milliseconds head_delay{0};
    upstream::http::HttpError error;  // transport

    static FakeAnswer respond(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers = {},
                              std::vector<fake_provider::Chunk> chunks = {}) {
        FakeAnswer answer;
        answer.status = status;
        answer.headers = std::move(headers);
        answer.chunks = std::move(chunks);
        return answer;
    }
    // The head never comes: the open waits for its deadline (or its cancellation).
    static FakeAnswer head_timeout() {
        FakeAnswer answer;
        answer.kind = Kind::never;
        return answer;
    }
    // The egress policy refused the URL; nothing was sent.
    static FakeAnswer refused() {
        FakeAnswer answer;
        answer.kind = Kind::refused;
        return answer;
    }
    static FakeAnswer transport(upstream::http::HttpError error) {
        FakeAnswer answer;
        answer.kind = Kind::transport;
        answer.error = std::move(error);
        return answer;
    }
    FakeAnswer cut_with(upstream::http::HttpError error) && {
        cut = std::move(error);
        return std::move(*this);
    }
    FakeAnswer head_after(std::chrono::milliseconds delay) && {
        head_delay = delay;
        return std::move(*this);
    }
};

// One request as the fake received it.
struct RecordedRequest {
    std::string url;
    std::vector<upstream::engine::OutgoingHeader> headers;
    std::string body;
    std::optional<std::string> content_type;
    std::chrono::steady_clock::time_point head_deadline;
    upstream::engine::Method method = upstream::engine::Method::post;

    // The first header of that name (exact spelling), if any.
    const upstream::engine::OutgoingHeader* header(std::string_view name) const {
        for (const auto& h : headers) {
            if (h.name == name) return &h;
        }
        return nullptr;
    }
};

class FakeProvider final : public upstream::ProviderClient {
public:
    explicit FakeProvider(bool public_upstreams_only = false) : public_only_(public_upstreams_only) {}

    // Appends an answer: opens take them in order and the last one repeats; with none, every
    // open is answered 200 with an empty body.
    FakeProvider& then(FakeAnswer answer) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(answer));
        return *this;
    }

    boost::asio::awaitable<upstream::OpenHead> open(upstream::ProviderRequest request,
                                                    std::chrono::steady_clock::time_point head_deadline) const override {
        namespace asio = boost::asio;
        using Clock = std::chrono::steady_clock;
        const auto received = Clock::now();
        FakeAnswer answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(RecordedRequest{std::move(request.url), std::move(request.headers),
                                                std::move(request.body), std::move(request.content_type),
                                                head_deadline, request.method});
            if (!script_.empty()) answer = script_[std::min(taken_, script_.size() - 1)];
            ++taken_;
        }
        switch (answer.kind) {
            case FakeAnswer::Kind::refused:
                co_return std::unexpected(upstream::OpenError{.endpoint_refused = true});
            case FakeAnswer::Kind::transport:
                co_return std::unexpected(upstream::OpenError{.error = std::move(answer.error)});
            case FakeAnswer::Kind::respond:
            case FakeAnswer::Kind::never:
                break;
        }
        const auto ready = answer.kind == FakeAnswer::Kind::never ? Clock::time_point::max() : received + answer.head_delay;
        if (ready > Clock::now()) {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, std::min(ready, head_deadline));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) {
                tally_->opens_cancelled++;
                co_return std::unexpected(upstream::OpenError{.error = fake_provider::cancelled_error()});
            }
            // A head that is ready at the deadline wins.
            if (ready > Clock::now()) co_return std::unexpected(upstream::OpenError{.error = fake_provider::deadline_error()});
        }
        upstream::engine::Response response;
        response.status = answer.status;
        for (auto& [name, value] : answer.headers) response.headers.append(std::move(name), std::move(value));
        response.body = upstream::engine::BodyStream(
            std::make_unique<fake_provider::ScriptedBody>(std::move(answer.chunks), std::move(answer.cut), tally_));
        co_return response;
    }

    bool public_upstreams_only() const override { return public_only_; }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Bodies handed out and bodies since destroyed (a body left open holds the transfer).
    int bodies_made() const { return tally_->bodies_made.load(); }
    int bodies_dropped() const { return tally_->bodies_dropped.load(); }
    // Head waits and body reads that ended by cancellation.
    int opens_cancelled() const { return tally_->opens_cancelled.load(); }
    int reads_cancelled() const { return tally_->reads_cancelled.load(); }

private:
    bool public_only_;
    mutable std::mutex mutex_;
    std::vector<FakeAnswer> script_;
    mutable std::size_t taken_ = 0;
    mutable std::vector<RecordedRequest> requests_;
    std::shared_ptr<fake_provider::Tally> tally_ = std::make_shared<fake_provider::Tally>();
};

}  // namespace qvn::test
