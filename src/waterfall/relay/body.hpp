// A relay's provider body, read ahead by a task of its own into a bounded buffer. The relay only
// takes what is buffered and waits for more, so a reader that gives up its wait loses nothing,
// and a consumer that stops taking stops the reading (the transfer then pauses).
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

// Bytes read ahead of the relay: the reader waits while this much or more is buffered, so at
// most this plus one chunk is held here.
inline constexpr std::size_t kReadAheadBytes = 64 * 1024;

class BodyPump {
public:
    BodyPump() = default;
    explicit BodyPump(upstream::engine::BodyStream body, std::size_t read_ahead = kReadAheadBytes);
    BodyPump(const BodyPump&) = delete;
    BodyPump& operator=(const BodyPump&) = delete;
    ~BodyPump();

    // Starts the reader on a strand of the executor; later calls do nothing.
    void start(const boost::asio::any_io_executor& executor);
    bool started() const noexcept;

    // The oldest buffered item: a chunk, the end (an empty optional) or the body's error. The
    // end or the error stays the last item and is given again on every later take. Never waits.
    // Before the reader starts, an item the body has ready for this thread is taken from it
    // directly: a body that arrived whole needs no reader task, timer or wake-up.
    std::optional<upstream::engine::BodyRead> try_take();
    // Completes once an item is buffered, the pump stopped or a waker was called since the
    // last take. Takes nothing; cancellable.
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
