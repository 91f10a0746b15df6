#include "http/websocket.hpp"

#include "http/websocket_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qvn::http {

namespace asio = boost::asio;

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocket::~WebSocket() {
    if (impl_) impl_->close();
}

void WebSocket::close() {
    if (impl_) impl_->close();
}

asio::awaitable<std::expected<WebSocket::Message, std::string>> WebSocket::receive() {
    if (impl_->ended) co_return std::unexpected(*impl_->ended);
    auto item = co_await impl_->receiver.receive();
    if (!item) {
        impl_->ended = "connection closed";
        co_return std::unexpected(*impl_->ended);
    }
    if (!*item) impl_->ended = item->error();
    co_return std::move(*item);
}

asio::awaitable<bool> WebSocket::send_text(std::string payload, rt::Instant deadline) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(Kind::text, std::move(payload), std::nullopt, deadline),
                                      asio::use_awaitable);
}

asio::awaitable<bool> WebSocket::send_binary(std::string payload, rt::Instant deadline) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(Kind::binary, std::move(payload), std::nullopt, deadline),
                                      asio::use_awaitable);
}

asio::awaitable<bool> WebSocket::send_close(std::uint16_t code, std::string reason, rt::Instant deadline) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(Kind::close, std::move(reason), code, deadline),
                                      asio::use_awaitable);
}

asio::awaitable<bool> WebSocket::flush(rt::Instant deadline) {
    auto turn = co_await impl_->write_lock->acquire_until(deadline);
    co_return turn.has_value() && !impl_->broken;
}

}  // namespace qvn::http
