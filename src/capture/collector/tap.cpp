// The response tap: a captured request's answer copied as the client receives it, and the
// routes' capture hooks over a collector. Apart from the pure readers of response.cpp, which
// the fuzz targets link without the runtime.
#include "capture/collector/tap.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "capture/record/budget.hpp"
#include "capture/collector/collector.hpp"
#include "capture/collector/reasoning.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <limits>

namespace qvn::capture::response {

BodyCharge::~BodyCharge() {
    if (count && charged) count->fetch_sub(std::min(charged, count->load()));
}

namespace {

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::uint64_t kGrowthHeadroom = 4'095;

bool visible_ascii(std::string_view text, bool tab) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(tab && byte == '\t')) || byte > 0x7E) return false;
    }
    return true;
}

std::optional<std::uint64_t> content_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Adds `bytes` to the response byte count unless that takes it past `bound`.
bool charge_response(std::atomic<std::uint64_t>& count, std::uint64_t bytes, std::uint64_t bound) {
    std::uint64_t current = count.load();
    do {
        if (saturating::add(current, bytes) > bound) return false;
    } while (!count.compare_exchange_weak(current, current + bytes));
    return true;
}

void give_back_response(std::atomic<std::uint64_t>& count, std::uint64_t bytes) {
    std::uint64_t current = count.load();
    while (!count.compare_exchange_weak(current, saturating::sub(current, bytes))) {
    }
}

// What one tapped response keeps, shared by its body and the finish that may outlive it.
struct TapState {
    std::shared_ptr<collector::Collector> collector;
    std::string request_id;
    std::string buffer;
    // The spill file being written once the body outgrew memory (only with a spill store).
    std::optional<spill::SpillStream> spill;
    std::optional<std::string> deployment;
    std::shared_ptr<std::atomic<bool>> released;
    std::uint64_t charged = 0;  // bytes on the response count: the buffer's capacity
    rt::Permit permit;
    std::uint16_t status = 0;
    bool sse = false;
    bool truncated = false;
    std::atomic<bool> finished{false};

    // Keeps a copy of the chunk: in memory while the response budget allows, then in a spill
    // file when the collector has a spill store; past that the capture is truncated and the
    // client unaffected.
    void keep(std::string_view chunk) {
        // Bytes past the end a finished tap handed over (a body longer than its length) are
        // not kept: nothing would return their charge.
        if (truncated || finished.load()) return;
        const auto& configuration = collector->configuration();
        const std::uint64_t limit = configuration.maximum_response_bytes;
        for (;;) {
            if (spill) {
                keep_spilled(chunk);
                return;
            }
            const std::uint64_t wanted = saturating::add(buffer.size(), chunk.size());
            if (wanted == UINT64_MAX) {
                truncated = true;
                return;
            }
            if (wanted > limit) {
                if (start_spill()) continue;
                truncated = true;
                return;
            }
            if (wanted > charged) {
                // Half again the capacity at each step keeps the copies linear in the body's size
                // (a body of small SSE chunks grown a page at a time was copied once per page);
                // when the budget cannot take that, exactly what the chunk needs.
                const std::uint64_t exact = std::min(saturating::add(wanted, kGrowthHeadroom), limit);
                std::uint64_t target = std::min(std::max(exact, saturating::add(charged, charged / 2)), limit);
                auto& count = *collector->response_bytes();
                const std::uint64_t bound = configuration.maximum_pending_bytes;
                if (!charge_response(count, target - charged, bound)) {
                    target = exact;
                    if (!charge_response(count, target - charged, bound)) {
                        if (start_spill()) continue;
                        truncated = true;
                        return;
                    }
                }
                charged = target;
                if (!grow_to(static_cast<std::size_t>(target))) return;
            }
            buffer.append(chunk);
            return;
        }
    }

    // Grows the buffer to a capacity of `target` (the allocator may give more, which is charged
    // too, so the count matches what is held); false, with the copy truncated, when that fails.
    bool grow_to(std::size_t target) {
        try {
            // A fresh string takes exactly what it is asked for; reserving in place may double.
            std::string grown;
            grown.reserve(target);
            grown.append(buffer);
            buffer.swap(grown);
        } catch (const std::bad_alloc&) {
            truncated = true;
            return false;
        }
        if (buffer.capacity() > charged) {
            const auto& configuration = collector->configuration();
            auto& count = *collector->response_bytes();
            if (!charge_response(count, buffer.capacity() - charged, configuration.maximum_pending_bytes)) {
                std::string().swap(buffer);
                give_back_response(count, std::exchange(charged, 0));
                truncated = true;
                return false;
            }
            charged = buffer.capacity();
        }
        return true;
    }

    void keep_spilled(std::string_view chunk) {
        // The host no longer wants the response: the file goes, and nothing more is written.
        if (released->load()) {
            spill.reset();
            truncated = true;
            return;
        }
        if (spill->file() && !spill->truncated()) spill->write(std::make_shared<const std::string>(chunk));
        if (!spill->file() || spill->truncated()) truncated = true;
    }

    // Moves the capture from memory to a new spill file, the bytes kept so far first; true when
    // the tap now spills with nothing lost.
    bool start_spill() {
        const auto& store = collector->spill_store();
        if (!store) return false;
        auto stream = spill::SpillStream::start(*store);
        if (!stream) return false;
        spill = std::move(*stream);
        auto buffered = std::make_shared<const std::string>(std::exchange(buffer, std::string()));
        give_back_response(*collector->response_bytes(), std::exchange(charged, 0));
        if (buffered->empty()) return true;
        spill->write(std::move(buffered));
        return !spill->truncated();
    }

    // Hands what was kept to the entry, never waiting: accepted when it was taken or is no
    // longer wanted, with the acknowledgement of a synchronous delivery it started, which the
    // caller may await.
    collector::Collector::Handover finish(bool client_disconnected) {
        if (finished.exchange(true)) return {true, std::nullopt};
        WireResponse wire;
        wire.body = std::move(buffer);
        auto charge = std::make_shared<BodyCharge>();
        charge->count = collector->response_bytes();
        charge->charged = std::exchange(charged, 0);
        // Only the permits its bytes still need travel with the response; the rest go back to
        // the pool now, so finished responses awaiting settlement do not hold up new taps. The
        // kept part is taken again at once; when waiting taps took it first, the response byte
        // count still bounds what the response holds.
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(permit.count(), charge->charged));
        const bool held = static_cast<bool>(permit);
        permit.release();
        if (held && keep > 0) {
            if (auto kept = collector->response_permits()->try_acquire(keep)) charge->permit = std::move(*kept);
        }
        wire.charge = std::move(charge);
        if (spill) {
            wire.spill = spill->finish();
            spill.reset();
        }
        // A body that may have gone to a spill file is never shortened: the split form carries it.
        wire.limit = collector->spill_store()
                         ? std::numeric_limits<std::size_t>::max()
                         : static_cast<std::size_t>(collector->configuration().maximum_response_bytes);
        wire.status = status;
        wire.sse = sse;
        wire.truncated = truncated;
        wire.client_disconnected = client_disconnected;
        auto handover = collector->hand_over_output(request_id, std::move(wire), std::move(deployment));
        if (!handover.accepted && released->load()) handover.accepted = true;
        return handover;
    }
};

class WholeBody final : public http::BodyStream {
public:
    explicit WholeBody(std::string body) : size_(body.size()), body_(std::move(body)) {}
    boost::asio::awaitable<std::optional<std::string>> next() override { co_return std::exchange(body_, std::nullopt); }
    std::optional<std::string> try_next() override { return std::exchange(body_, std::nullopt); }
    bool ended_now() override { return !body_; }
    std::optional<std::uint64_t> exact_size() const override { return size_; }

private:
    std::uint64_t size_;
    std::optional<std::string> body_;
};

class TappedBody final : public http::BodyStream {
public:
    TappedBody(std::unique_ptr<http::BodyStream> inner, std::shared_ptr<TapState> state,
               std::optional<std::uint64_t> expected_length, rt::Instant deadline)
        : inner_(std::move(inner)), state_(std::move(state)), expected_length_(expected_length), deadline_(deadline) {}

    // The client went away (or the body was never read): finished as disconnected. The
    // hand-over only queues the record; nobody is left to await its acknowledgement.
    ~TappedBody() override {
        if (!state_->finished.load()) state_->finish(true);
    }

    boost::asio::awaitable<std::optional<std::string>> next() override {
        // A hand-over that failed where no error could be given: the error comes now, in place
        // of the piece that completed the body.
        if (failed_) throw PersistenceFailed();
        co_await take_permit();
        std::optional<std::string> piece = co_await inner_->next();
        // Kept out of compound conditions: g++ 12 miscompiles a co_await inside them.
        bool due = !piece;
        if (piece) {
            state_->keep(*piece);
            seen_ = saturating::add(seen_, piece->size());
            due = expected_length_ && *expected_length_ == seen_;
        }
        if (due) {
            const bool taken = co_await finish(false);
            if (!taken) throw PersistenceFailed();
        }
        co_return piece;
    }

    // Pieces and the end are reported without waiting while nothing needs awaiting: the permits
    // are free at once and a hand-over that comes due runs in place. The server then sends the
    // head, the body and its end together, as it would for the body untapped.
    std::optional<std::string> try_next() override {
        if (failed_ || state_->finished.load() || (expected_length_ && !finishes_in_place()) || !try_take_permit())
            return std::nullopt;
        auto piece = inner_->try_next();
        if (!piece) return std::nullopt;
        state_->keep(*piece);
        seen_ = saturating::add(seen_, piece->size());
        if (expected_length_ && *expected_length_ == seen_ && !state_->finish(false).accepted) {
            failed_ = true;
            return std::nullopt;
        }
        return piece;
    }

    bool ended_now() override {
        if (failed_ || !inner_->ended_now()) return false;
        if (state_->finished.load()) return true;
        if (!finishes_in_place()) return false;
        if (state_->finish(false).accepted) return true;
        failed_ = true;
        return false;
    }

    std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

private:
    // Only an asynchronous delivery is sure to finish without an acknowledgement to await.
    bool finishes_in_place() const { return state_->collector->configuration().asynchronous_delivery; }

    // take_permit without waiting: false when the permits are not free at once (or someone
    // waits for them first). A collector with a spill store takes none: a body that outgrows
    // memory goes to a file.
    bool try_take_permit() {
        if (permit_taken_) return true;
        if (state_->collector->configuration().spill) {
            permit_taken_ = true;
            return true;
        }
        const auto n = static_cast<std::size_t>(state_->collector->configuration().maximum_response_bytes);
        auto permit = state_->collector->response_permits()->try_acquire(n);
        if (!permit) return false;
        state_->permit = std::move(*permit);
        permit_taken_ = true;
        return true;
    }

    boost::asio::awaitable<void> take_permit() {
        if (permit_taken_) co_return;
        permit_taken_ = true;
        // With a spill store a body that outgrows memory goes to a file: nothing to wait for.
        if (state_->collector->spill_store()) co_return;
        const auto& pool = state_->collector->response_permits();
        const auto n = static_cast<std::size_t>(state_->collector->configuration().maximum_response_bytes);
        // A closed pool leaves the tap without permits.
        std::optional<rt::Permit> permit = co_await pool->acquire_until(rt::Clock::now() + rt::kFarFuture, n);
        if (permit) state_->permit = std::move(*permit);
    }

    // The hand-over never blocks a thread: a synchronous delivery's acknowledgement is awaited
    // here, until the request's deadline at most. A record not acknowledged by then stays in
    // delivery while the body ends with the hand-over's error.
    boost::asio::awaitable<bool> finish(bool client_disconnected) {
        auto handover = state_->finish(client_disconnected);
        if (!handover.acknowledgement) co_return handover.accepted;
        auto receiving = rt::with_deadline(handover.acknowledgement->receive(), deadline_);
        std::optional<std::optional<bool>> answer = co_await std::move(receiving);
        bool taken = answer && answer->value_or(false);
        co_return taken || state_->released->load();
    }

    std::unique_ptr<http::BodyStream> inner_;
    std::shared_ptr<TapState> state_;
    std::optional<std::uint64_t> expected_length_;
    rt::Instant deadline_;
    std::uint64_t seen_ = 0;
    bool permit_taken_ = false;
    bool failed_ = false;
};

class CollectorHooks final : public capture_hooks::CaptureHooks {
public:
    explicit CollectorHooks(std::shared_ptr<collector::Collector> collector) : collector_(std::move(collector)) {}
    http::Response capture_response(http::Response response, std::string_view request_id,
                                    rt::Instant deadline) const override {
        return response::capture_response(collector_, request_id, std::move(response), deadline);
    }

    // The winning attempt's capture.
    bool wants_logprobs(const admission::Admission& admission) const override {
        return reasoning::wants_logprobs(collector_, admission);
    }
    boost::asio::awaitable<waterfall::LadderResult> checkpoint_winner(const admission::Admission& admission,
                                                                      rt::Instant deadline,
                                                                      settlement::AttemptGuard& guard,
                                                                      waterfall::LadderResult outcome) const override {
        if (!outcome) co_return outcome;
        auto checking = reasoning::checkpoint_winner(std::move(*outcome), deadline, admission, guard, collector_);
        co_return co_await std::move(checking);
    }
    void observe_winner(const admission::Admission& admission, const settlement::observation::Observation& observation,
                        waterfall::LadderResult& outcome, bool messages_route) const override {
        if (outcome) reasoning::observe_winner(collector_, admission, observation, *outcome, messages_route);
    }

private:
    std::shared_ptr<collector::Collector> collector_;
};

}  // namespace

http::Response capture_response(const std::shared_ptr<collector::Collector>& collector, std::string_view request_id,
                                http::Response response, rt::Instant deadline) {
    if (!collector || response.websocket) return response;
    auto released = collector->attach_tap(request_id, response.headers.contains("x-request-id"));
    if (!released) return response;
    auto state = std::make_shared<TapState>();
    state->collector = collector;
    state->request_id = std::string(request_id);
    state->released = std::move(released);
    state->status = response.status;
    if (auto type = response.headers.first("content-type")) {
        state->sse = visible_ascii(*type, true) && type->size() >= kEventStream.size() &&
                     type->substr(0, kEventStream.size()) == kEventStream;
    }
    if (auto deployment = response.headers.first("x-gateway-deployment"); deployment && visible_ascii(*deployment, false))
        state->deployment = std::string(*deployment);
    std::optional<std::uint64_t> expected;
    std::unique_ptr<http::BodyStream> inner;
    if (response.stream) {
        inner = std::move(response.stream);
        if (auto length = response.headers.first("content-length")) expected = content_length(*length);
    } else {
        expected = response.body.size();
        inner = std::make_unique<WholeBody>(std::move(response.body));
        response.body.clear();
    }
    response.stream = std::make_unique<TappedBody>(std::move(inner), std::move(state), expected, deadline);
    return response;
}

std::shared_ptr<const capture_hooks::CaptureHooks> hooks(std::shared_ptr<collector::Collector> collector) {
    return std::make_shared<const CollectorHooks>(std::move(collector));
}

}  // namespace qvn::capture::response
