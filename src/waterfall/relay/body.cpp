#include "waterfall/relay/body.hpp"

#include "base/fifo.hpp"
#include "rt/spawner.hpp"
#include "rt/tracked.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace qvn::relay {

namespace asio = boost::asio;
using upstream::engine::BodyRead;
using upstream::engine::BodyStream;

struct BodyPump::Shared {
    Shared(BodyStream stream, std::size_t limit) : body(std::move(stream)), read_ahead(std::max<std::size_t>(limit, 1)) {}

    // Idle until started; then read in place (the body wakes the pump) or by the reader task.
    enum class Mode : unsigned char { idle, in_place, reader };

    // What only a reader task needs, made as it starts: a pump read in place keeps none of it.
    struct Reader {
        Reader(std::size_t limit, const asio::any_io_executor& strand) : read_ahead(limit), spawner(strand) {}
        fifo::Queue<BodyRead> items;  // chunks, then possibly the end or the error
        std::size_t bytes = 0;        // bytes of the buffered chunks
        const std::size_t read_ahead;
        rt::Event room;  // set while the reader may read on, and once stopped
        // The reader's cancellation, emitted on its strand only; the spawner gets there while the
        // runtime lives and refuses once it has stopped (the reader then goes with its runtime).
        asio::cancellation_signal cancel;
        rt::Spawner spawner;
        bool done = false;  // set on the reader's strand as it ends
        // Set under the mutex once the reader has buffered the last item: it reads no more, so a
        // stop has no read to cancel.
        bool finished = false;
    };

    mutable std::mutex mutex;
    std::optional<BodyStream> body;  // until a reader takes it
    std::optional<BodyRead> last;    // the end or the error, once taken
    std::unique_ptr<Reader> reader;  // made once, under the mutex, as the mode becomes reader
    const std::size_t read_ahead;
    Mode mode = Mode::idle;
    bool stopped = false;
    rt::Event readable;  // set while an item can be taken, once stopped, and by a waker
};

namespace {

bool is_last(const BodyRead& item) { return !item || !item->has_value(); }

// What the body calls, on its own thread, when an item can be taken in place. It may run after
// the pump is gone (the transfer lets it go only when it aborts), so it holds the state weakly.
std::function<void()> in_place_waker(const std::shared_ptr<BodyPump::Shared>& shared) {
    return [weak = std::weak_ptr<BodyPump::Shared>(shared)] {
        if (auto shared = weak.lock()) shared->readable.set();
    };
}

// Waits for room, reads one item, buffers it; ends after the end, an error or the stop, whose
// cancellation ends a read under way. The body goes with the frame, aborting the transfer.
asio::awaitable<void> read_ahead(std::shared_ptr<BodyPump::Shared> shared, BodyStream body) {
    BodyPump::Shared::Reader& reader = *shared->reader;
    for (;;) {
        for (;;) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->stopped) co_return;
                if (reader.bytes < reader.read_ahead) break;
                reader.room.reset();
            }
            co_await reader.room.wait();
        }
        BodyRead item = co_await body.read();
        const bool last = is_last(item);
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopped) co_return;
            if (!last) reader.bytes += (*item)->size();
            reader.items.push_back(std::move(item));
            shared->readable.set();
            if (last) reader.finished = true;
        }
        if (last) co_return;
    }
}

// Marks the reader ended. It keeps the state, and with it the cancellation signal that the
// reader's task reaches through its slot, alive until that task has finished; a reader whose
// runtime goes first lets it go with its frame.
struct ReaderEnded {
    std::shared_ptr<BodyPump::Shared> shared;
    void operator()(const std::exception_ptr&) const { shared->reader->done = true; }
};

// Runs on the reader's strand (the spawner's executor), so the reader has either ended or is
// suspended, and the emit reaches it in place. A reader that has ended is not signalled: its
// slot's handler belongs to a finished task.
void cancel_reader(const std::shared_ptr<BodyPump::Shared>& shared) {
    if (!shared->reader->done) shared->reader->cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace

BodyPump::BodyPump(BodyStream body, std::size_t read_ahead)
    : shared_(std::make_shared<Shared>(std::move(body), read_ahead)) {}

BodyPump::~BodyPump() { stop(); }

void BodyPump::start(const asio::any_io_executor& executor) {
    if (!shared_) return;
    auto& s = *shared_;
    BodyStream body;
    asio::any_io_executor strand;
    {
        std::lock_guard lock(s.mutex);
        if (s.mode == Shared::Mode::reader || s.stopped || !s.body) return;
        if (s.mode == Shared::Mode::idle && s.body->keep_readable_waker(in_place_waker(shared_))) {
            s.mode = Shared::Mode::in_place;
        }
        // The body calls the waker at once when an item came since the last take.
        if (s.mode == Shared::Mode::in_place && s.body->arm_readable()) return;
        // Not readable in place from here (a body without readiness, or a consumer on another
        // thread than the transfer's): a reader of the pump's own takes the body over. A waker
        // the body keeps from before rings once more at most.
        s.mode = Shared::Mode::reader;
        strand = rt::new_strand(executor);
        s.reader = std::make_unique<Shared::Reader>(s.read_ahead, strand);
        body = std::move(*s.body);
        s.body.reset();
    }
    // The reader is spawned straight onto the strand with a completion that has no executor of
    // its own: Asio then emits the cancellation in place. Awaiting the reader from another task
    // instead makes Asio post the emit to the reader's strand, where it can run after the slot's
    // signal, and the pump with it, are gone.
    asio::co_spawn(strand, read_ahead(shared_, std::move(body)),
                   asio::bind_cancellation_slot(s.reader->cancel.slot(), ReaderEnded{shared_}));
}

bool BodyPump::started() const noexcept {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return shared_->mode != Shared::Mode::idle;
}

std::optional<BodyRead> BodyPump::try_take() {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    auto& s = *shared_;
    if (!s.reader || s.reader->items.empty()) {
        if (!s.last && !s.stopped && s.mode != Shared::Mode::reader && s.body) {
            if (auto item = s.body->try_read()) {
                if (is_last(*item)) s.last = *item;
                return item;
            }
        }
        if (!s.last && !s.stopped) s.readable.reset();
        return s.last;
    }
    auto& reader = *s.reader;
    BodyRead item = reader.items.pop_front();
    if (is_last(item)) {
        s.last = item;
    } else {
        reader.bytes -= (*item)->size();
        if (reader.bytes < reader.read_ahead) reader.room.set();
    }
    if (reader.items.empty() && !s.last && !s.stopped) s.readable.reset();
    return item;
}

namespace {

asio::awaitable<void> at_once() { co_return; }

}  // namespace

// The event's own wait, without a frame of this call around it: a held stream waits here.
asio::awaitable<void> BodyPump::readable() {
    if (!shared_) return at_once();
    return shared_->readable.wait();
}

std::function<void()> BodyPump::waker() const {
    return [shared = shared_] {
        if (shared) shared->readable.set();
    };
}

void BodyPump::stop() {
    if (!shared_) return;
    std::optional<BodyStream> unread;
    fifo::Queue<BodyRead> dropped;
    Shared::Reader* reader = nullptr;
    bool reading = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        shared_->stopped = true;
        unread = std::move(shared_->body);
        shared_->body.reset();
        reader = shared_->reader.get();
        if (reader) {
            // A reader that buffered its last item needs no cancellation (and no task to send it).
            reading = !reader->finished;
            dropped = std::move(reader->items);
            reader->bytes = 0;
        }
    }
    // Dropped in place where the body allows it; elsewhere the abort lets it go.
    if (unread) unread->drop_readable_waker();
    unread.reset();
    if (reader) reader->room.set();
    shared_->readable.set();
    if (reading) reader->spawner.post([shared = shared_] { cancel_reader(shared); });
}

std::size_t BodyPump::buffered_bytes() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->reader ? shared_->reader->bytes : 0;
}

}  // namespace qvn::relay
