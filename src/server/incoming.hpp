// What every route reads from an incoming request: the body under its limit, the key, header
// text as Latin-1, the client address and the caller's app identity.
#pragma once
#include "failures/errors.hpp"
#include "http/request.hpp"
#include "json/writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::incoming {

inline constexpr std::size_t kBodyLimit = 67'108'864;
// The largest body any route reads: a /v1/files upload (110 MiB).
inline constexpr std::size_t kUploadBodyLimit = 115'343'360;

// The whole body under 64 MiB; 413 "request_too_large" when it is larger (also when the client
// breaks off), 400 "invalid_request" when its framing is invalid, 408 "request_timeout" when it
// had not arrived by the request's body deadline, the body_memory_full 503 when no room came.
boost::asio::awaitable<std::expected<std::string, errors::PublicError>> read_body(http::Request& request);
// The key of "Authorization: Bearer <key>", or the one 401 "invalid_key" error.
std::expected<std::string, errors::PublicError> bearer_key(const http::Headers& headers);
errors::PublicError invalid_key();
errors::PublicError request_too_large();
// 408 "request_timeout": the request body had not arrived by the request's deadline.
errors::PublicError body_timeout();
// 503 "gateway_unavailable" (retry-after 2): no room came, before the deadline, for the body
// within the process's bound on request-body bytes held (`request_body_memory_bytes`).
errors::PublicError body_memory_full();
// 400 "invalid_request": a request body whose transfer framing (chunked coding) is invalid.
errors::PublicError invalid_body_framing();

// Header values as UTF-8 text (each byte taken as Latin-1).
std::optional<std::string> latin1_header(const http::Headers& headers, std::string_view name);
std::optional<std::string> latin1_header_list(const http::Headers& headers, std::string_view name);

// Networks whose peers may speak for the client through x-real-ip / x-forwarded-for.
class TrustedNetworks {
public:
    // CIDR texts such as "127.0.0.0/8" or "::1/128"; a bare address means a single host.
    static std::expected<TrustedNetworks, std::string> parse(const std::vector<std::string>& cidrs);
    static TrustedNetworks loopback();
    bool contains(std::string_view ip) const;

private:
    struct Network {
        std::array<std::uint8_t, 16> address{};  // IPv4 kept in its IPv4-mapped IPv6 form
        unsigned prefix = 0;                     // out of 128
    };
    std::vector<Network> networks_;
};

// The text an address is sent in: an IPv4 address (IPv4-mapped IPv6 included) dotted, any other
// IPv6 address in inet_ntop's compressed lower-case form (as the socket layer writes a peer);
// nothing when the text is no IP address.
std::optional<std::string> canonical_address(std::string_view text);

// The client address. A peer outside the trusted networks is the client, whatever it sends. For a
// trusted peer, x-forwarded-for (all values as one list) is walked from its right end past the
// elements inside the trusted networks; the first element outside them is the client (one that
// is no IP address included, as text), and what stands left of it is never believed. A list of
// trusted elements only gives its leftmost. x-real-ip counts only when no list element came at
// all; a trusted peer that names nothing is itself the client. An address, peer or element, is
// matched and sent as its canonical_address.
std::optional<std::string> client_ip(const http::Request& request, const TrustedNetworks& trusted);
// What a trusted peer's forwarding headers name by that rule; nothing when they name nothing.
std::optional<std::string> forwarded_client_ip(const http::Headers& headers, const TrustedNetworks& trusted);

// Sets "app_referer", "app_title", "user_agent", "originator" on an object value.
void with_app_identity(boost::json::value& value, const http::Headers& headers);
// The same members, written after those already in `object`.
void app_identity_members(encode::ObjectText& object, const http::Headers& headers);

}  // namespace qvn::incoming
