// A relay's provider body. Where the body can be read in place (a transfer read on its own
// worker thread) the relay takes from it directly and the body wakes the relay when an item comes;
// elsewhere a task of the pump's own reads ahead into a bounded buffer. Either way the relay only
// takes what is there and waits for more, so a reader that gives up its wait loses nothing, and a
// consumer that stops taking stops the reading (the transfer then pauses).
#pragma once
#include "rt/event.hpp"
#include "upstream/engine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace qvn::relay {

// Bytes read ahead of the relay by the reader task: it waits while this much or more is
// buffered, so at most this plus one chunk is held here. A body read in place is bounded by
// its transfer alone.
inline constexpr std::size_t kReadAheadBytes = 64 * 1024;

class BodyPump {
public:
    BodyPump() = default;
    explicit BodyPump(upstream::engine::BodyStream body, std::size_t read_ahead = kReadAheadBytes);
    BodyPump(const BodyPump&) = delete;
    BodyPump& operator=(const BodyPump&) = delete;
    ~BodyPump();

    // Before a wait: arms the body's readiness when it can be read in place on this thread (each
    // call arms it once more), else starts the reader on a strand of the executor (later calls
    // then do nothing).
    void start(const boost::asio::any_io_executor& executor);
    bool started() const noexcept;

    // The oldest buffered item: a chunk, the end (an empty optional) or the body's error. The
    // end or the error stays the last item and is given again on every later take. Never waits.
    // Until a reader starts, an item the body has ready for this thread is taken from it
    // directly: a body that arrived whole, or one read in place, needs no reader task.
    std::optional<upstream::engine::BodyRead> try_take();
    // Completes once an item is buffered or takeable in place (after start), the pump stopped
    // or a waker was called since the last take. Takes nothing; cancellable.
    boost::asio::awaitable<void> readable();
    // Ends a readable() wait early, from any thread, for as long as the pump exists.
    std::function<void()> waker() const;

    // Drops the body and everything buffered; a read in progress is cancelled. Idempotent.
    void stop();

    std::size_t buffered_bytes() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace qvn::relay
