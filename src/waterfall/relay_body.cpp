#include "waterfall/relay_body.hpp"

#include "rt/spawner.hpp"
#include "rt/tracked.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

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
    rt::Event readable;  // set while an item can be taken, once stopped, and by a waker
    rt::Event room;      // set while the reader may read on, and once stopped
    // The reader's cancellation, emitted on its strand only; the spawner gets there while the
    // runtime lives and refuses once it has stopped (the reader then goes with its runtime).
    asio::cancellation_signal cancel;
    rt::Spawner spawner;
};

namespace {

bool is_last(const BodyRead& item) { return !item || !item->has_value(); }

// Waits for room, reads one item, buffers it; ends after the end, an error or the stop, whose
// cancellation ends a read under way. The body goes with the frame, aborting the transfer.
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
        BodyRead item = co_await body.read();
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

// The reader with the pump's cancellation slot bound to it.
asio::awaitable<void> run_reader(std::shared_ptr<BodyPump::Shared> shared, BodyStream body) {
    auto executor = co_await asio::this_coro::executor;
    auto& slot_signal = shared->cancel;
    co_await asio::co_spawn(executor, read_ahead(std::move(shared), std::move(body)),
                            asio::bind_cancellation_slot(slot_signal.slot(), asio::use_awaitable));
}

asio::awaitable<void> cancel_reader(std::shared_ptr<BodyPump::Shared> shared) {
    shared->cancel.emit(asio::cancellation_type::terminal);
    co_return;
}

}  // namespace

BodyPump::BodyPump(BodyStream body, std::size_t read_ahead)
    : shared_(std::make_shared<Shared>(std::move(body), read_ahead)) {}

BodyPump::~BodyPump() { stop(); }

void BodyPump::start(const asio::any_io_executor& executor) {
    if (!shared_) return;
    BodyStream body;
    asio::any_io_executor strand = asio::make_strand(executor);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->started || shared_->stopped || !shared_->body) return;
        shared_->started = true;
        shared_->spawner = rt::Spawner(strand);
        body = std::move(*shared_->body);
        shared_->body.reset();
    }
    rt::spawn_detached(strand, run_reader(shared_, std::move(body)));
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
    if (s.items.empty()) {
        if (!s.last && !s.stopped) s.readable.reset();
        return s.last;
    }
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

std::function<void()> BodyPump::waker() const {
    return [shared = shared_] {
        if (shared) shared->readable.set();
    };
}

void BodyPump::stop() {
    if (!shared_) return;
    std::optional<BodyStream> unread;
    std::deque<BodyRead> dropped;
    bool reading = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        shared_->stopped = true;
        reading = shared_->started;
        unread = std::move(shared_->body);
        shared_->body.reset();
        dropped.swap(shared_->items);
        shared_->bytes = 0;
    }
    shared_->room.set();
    shared_->readable.set();
    if (reading) shared_->spawner.spawn(nullptr, cancel_reader(shared_));
}

std::size_t BodyPump::buffered_bytes() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->bytes;
}

}  // namespace qvn::relay
