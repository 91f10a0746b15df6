#include "waterfall/relay_body.hpp"

#include "rt/race.hpp"
#include "rt/tracked.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qvn::relay {

namespace asio = boost::asio;
using upstream::engine::BodyRead;
using upstream::engine::BodyStream;

struct BodyPump::Shared {
    Shared(BodyStream stream, std::size_t limit) : body(std::move(stream)), read_ahead(std::max<std::size_t>(limit, 1)) {}

    mutable std::mutex mutex;
    std::optional<BodyStream> body;  // until the reader takes it
    std::deque<BodyRead> items;      // chunks, then possibly the end or the error
    std::optional<BodyRead> last;    // the end or the error, once taken
    std::size_t bytes = 0;           // bytes of the buffered chunks
    const std::size_t read_ahead;
    bool started = false;
    bool stopped = false;
    rt::Event readable;  // set while an item can be taken (and once stopped)
    rt::Event room;      // set while the reader may read on (and once stopped)
    rt::Event stop;
};

namespace {

bool is_last(const BodyRead& item) { return !item || !item->has_value(); }

// Waits for room, reads one item (or learns of the stop, which cancels the read), buffers it;
// ends after the end, an error or the stop. The body goes with its frame, aborting the transfer.
asio::awaitable<void> read_ahead(std::shared_ptr<BodyPump::Shared> shared, BodyStream body) {
    for (;;) {
        for (;;) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->stopped) co_return;
                if (shared->bytes < shared->read_ahead) break;
                shared->room.reset();
            }
            co_await shared->room.wait();
        }
        auto outcome = co_await rt::race(body.read(), shared->stop.wait());
        if (outcome.index() != 0) co_return;
        BodyRead item = std::move(std::get<0>(outcome));
        const bool last = is_last(item);
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopped) co_return;
            if (!last) shared->bytes += (*item)->size();
            shared->items.push_back(std::move(item));
            shared->readable.set();
        }
        if (last) co_return;
    }
}

}  // namespace

BodyPump::BodyPump(BodyStream body, std::size_t read_ahead)
    : shared_(std::make_shared<Shared>(std::move(body), read_ahead)) {}

BodyPump::~BodyPump() { stop(); }

void BodyPump::start(const asio::any_io_executor& executor) {
    if (!shared_) return;
    BodyStream body;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->started || shared_->stopped || !shared_->body) return;
        shared_->started = true;
        body = std::move(*shared_->body);
        shared_->body.reset();
    }
    rt::spawn_detached(executor, read_ahead(shared_, std::move(body)));
}

bool BodyPump::started() const noexcept {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
}

std::optional<BodyRead> BodyPump::try_take() {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    auto& s = *shared_;
    if (s.items.empty()) return s.last;
    BodyRead item = std::move(s.items.front());
    s.items.pop_front();
    if (is_last(item)) {
        s.last = item;
    } else {
        s.bytes -= (*item)->size();
        if (s.bytes < s.read_ahead) s.room.set();
    }
    if (s.items.empty() && !s.last && !s.stopped) s.readable.reset();
    return item;
}

asio::awaitable<void> BodyPump::readable() {
    if (!shared_) co_return;
    co_await shared_->readable.wait();
}

void BodyPump::stop() {
    if (!shared_) return;
    std::optional<BodyStream> unread;
    std::deque<BodyRead> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        shared_->stopped = true;
        unread = std::move(shared_->body);
        shared_->body.reset();
        dropped.swap(shared_->items);
        shared_->bytes = 0;
    }
    shared_->stop.set();
    shared_->room.set();
    shared_->readable.set();
}

std::size_t BodyPump::buffered_bytes() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->bytes;
}

}  // namespace qvn::relay
