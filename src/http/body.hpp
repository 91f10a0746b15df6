// Bodies in both directions: the pull stream a response body can be, with a ready-made stream fed
// through a bounded channel, and the request-body source a connection hands to its request.
#pragma once
#include "rt/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qvn::http {

// A response body produced piece by piece. The server calls next() only after the previous piece
// was written (HTTP/1.1) or taken under flow control (HTTP/2); nullopt ends the body.
// When the client goes away the server cancels a pending next() (terminal, per operation) and
// destroys the stream at once, so next() must be cancellable; a producer behind the stream learns
// of the departure only through that destruction. The client counts as gone on HTTP/1.1 when the
// socket watch sees its end of stream or an error (see `Handler`) or a write fails, on HTTP/2
// when the stream is reset or the connection closes. A stream is also destroyed unread for HEAD
// and bodiless statuses, and when the server aborts its connections.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
    // A piece that is ready now, without waiting; nothing when none is (or the stream cannot
    // tell). The end of the body is reported by next() only. The server uses it to send the
    // pieces a producer has already made in one write.
    virtual std::optional<std::string> try_next() { return std::nullopt; }
    // True when next() would report the end at once (false when it cannot tell), so that the
    // end of a chunked body goes out with its last piece.
    virtual bool ended_now() { return false; }
    // The body's exact length when the stream knows it before the first piece: the server then
    // frames it by that length, as it would the same bytes given whole. The stream must yield
    // exactly that many bytes; one that ends short or runs over ends its connection or stream.
    virtual std::optional<std::uint64_t> exact_size() const { return std::nullopt; }
};

// The body is whatever a producer sends into the channel; it ends when every sender is gone.
// Destroying the stream closes the channel: the producer's waiting and later sends answer false
// ("closed"), which is how a producer sees its client leave.
class ChannelStream final : public BodyStream {
public:
    explicit ChannelStream(rt::channel::Receiver<std::string> receiver) : receiver_(std::move(receiver)) {}
    boost::asio::awaitable<std::optional<std::string>> next() override { return receiver_.receive(); }
    std::optional<std::string> try_next() override { return receiver_.try_receive(); }
    bool ended_now() override { return receiver_.ended(); }

private:
    rt::channel::Receiver<std::string> receiver_;
};

struct StreamChannel {
    rt::channel::Sender<std::string> sender;
    std::unique_ptr<BodyStream> body;
};
// A channel of `capacity` chunks (at least 1) and the stream that reads it.
StreamChannel channel_stream(std::size_t capacity);

enum class BodyError : unsigned char {
    too_large,  // the body is longer than the limit the reader gave
    failed,     // the connection broke or the stream was reset
    invalid,    // the body's framing is invalid (a malformed or oversized chunked coding)
    timed_out,  // the body had not arrived by the request's body deadline
    no_room,    // the process held as many body bytes as it may until the body deadline
};

// The request body as the connection delivers it (implemented by the HTTP/1.1 and HTTP/2 sides).
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece, at most max_bytes (at least 1); nullopt once the body has ended.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max_bytes) = 0;
    // The declared length, when the client declared one.
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // True when the whole body was already held as the request was handed over: reading it
    // waits for nothing from the client. False says nothing either way.
    virtual bool arrived() const { return false; }
};

}  // namespace qvn::http
