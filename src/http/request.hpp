// One HTTP request as a handler sees it: method, raw path and query, path parameters, raw
// headers, and a body the handler reads on demand under its own limit.
#pragma once
#include "http/body.hpp"
#include "http/headers.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::http {

struct Peer {
    std::string ip;  // textual address, IPv6 without brackets
    std::uint16_t port = 0;
};

class Request {
public:
    Request() = default;
    Request(std::string method, std::string target, Headers headers, std::shared_ptr<BodySource> body, Peer peer,
            int version);
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // As sent ("GET", "POST", …); a GET route called for HEAD sees "HEAD".
    const std::string& method() const { return method_; }
    // The request target as sent (origin form: path and query).
    const std::string& target() const { return target_; }
    // The path part of the target, still percent-encoded.
    std::string_view path() const;
    // The query after '?', without it; empty when there is none.
    std::string_view query() const;
    const Headers& headers() const { return headers_; }
    // 11 for HTTP/1.1, 10 for HTTP/1.0, 20 for HTTP/2.
    int version() const { return version_; }
    // The connection's remote address: the client itself, or the nearest proxy (the client
    // address the system sends is found from it and the forwarding headers above this layer).
    const Peer& peer() const { return peer_; }

    // Path parameters of the matched route, percent-decoded, in pattern order.
    std::optional<std::string_view> path_param(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& path_params() const { return params_; }
    void set_path_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

    // True for an HTTP/1.1 GET that asks to become a WebSocket (Connection: upgrade, Upgrade:
    // websocket, Sec-WebSocket-Version: 13 and a Sec-WebSocket-Key of 16 Base64 bytes).
    bool is_websocket_upgrade() const;

    // When reading the body must have ended: a read still waiting for the client then ends with
    // BodyError::timed_out (and the rest of the body stays unread). The router sets the server's
    // request timeout from dispatch; a route sets its own request deadline. Unbounded by default.
    void set_body_deadline(rt::Instant deadline) { body_deadline_ = deadline; }
    rt::Instant body_deadline() const { return body_deadline_; }
    // The process's bound on body bytes held in memory, one permit a byte: bytes still to come
    // from the client are reserved before they are read (waiting, until the body deadline, for
    // room; BodyError::no_room when none came) and stay reserved as long as the request lives.
    // A body held whole as the request was handed over reserves nothing.
    void set_body_memory(std::shared_ptr<rt::Semaphore> budget) { budget_ = std::move(budget); }
    // Body bytes this request holds room for.
    std::size_t body_memory_held() const { return held_bytes_; }

    // The whole remaining body if it has at most `limit` bytes. A declared length above the limit
    // is refused before anything is read; an undeclared one is refused as soon as the limit is
    // passed, so at most limit + 1 bytes are ever held.
    boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);
    // The next piece of the body (at most max_bytes); nullopt at its end. For streaming parsers.
    boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_chunk(std::size_t max_bytes);
    std::optional<std::uint64_t> content_length() const;
    // Whether the whole body is already held: reading it waits for nothing from the client.
    bool body_arrived() const { return !body_ || body_->arrived(); }

private:
    boost::asio::awaitable<std::expected<std::string, BodyError>> read_whole(std::size_t limit);
    boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_piece(std::size_t max_bytes);
    // Room for `total` body bytes in all (more than asked, growing by doubling).
    boost::asio::awaitable<std::expected<void, BodyError>> make_room(std::uint64_t total);
    // What a read ended by the body deadline reports: no room when it was waiting for some.
    BodyError late_error() const;
    // Whether a read may wait for the client past a deadline that is set.
    bool bounded() const { return body_ && !body_->arrived() && body_deadline_ != rt::Instant::max(); }

    std::string method_;
    std::string target_;
    Headers headers_;
    std::shared_ptr<BodySource> body_;
    Peer peer_;
    int version_ = 11;
    std::vector<std::pair<std::string, std::string>> params_;
    rt::Instant body_deadline_ = rt::Instant::max();
    std::shared_ptr<rt::Semaphore> budget_;
    std::vector<rt::Permit> held_;
    std::size_t held_bytes_ = 0;
    std::uint64_t read_bytes_ = 0;
    bool waiting_for_room_ = false;
};

}  // namespace qvn::http
