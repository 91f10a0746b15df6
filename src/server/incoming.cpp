#include "server/incoming.hpp"

#include "base/ascii.hpp"
#include "base/latin1.hpp"
#include "base/utf8.hpp"
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "http/headers.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qvn::incoming {
namespace {

// Header bytes are Latin-1: each byte is the code point of its value.
bool latin1_space(char byte) { return utf8::is_white_space(static_cast<unsigned char>(byte)); }

std::string_view trim_latin1(std::string_view bytes) {
    while (!bytes.empty() && latin1_space(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && latin1_space(bytes.back())) bytes.remove_suffix(1);
    return bytes;
}

// The longest address text inet_pton reads (a full IPv6 form with an IPv4 tail).
constexpr std::size_t kAddressTextLimit = 45;

std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text) {
    // Checked before the copy: a byte 0 would end the text inet_pton sees short of the element's.
    if (text.size() > kAddressTextLimit || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string s(text);
    std::array<std::uint8_t, 16> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = 0xFF;
        out[11] = 0xFF;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xFF && a[11] == 0xFF;
}

// An element or x-real-ip as sent: its canonical address text, or, when it is no address, the
// text it is.
std::string address_or_text(std::string_view bytes) {
    if (auto canonical = canonical_address(bytes)) return std::move(*canonical);
    return latin1::text(bytes);
}

}  // namespace

std::optional<std::string> canonical_address(std::string_view text) {
    auto address = parse_address(text);
    if (!address) return std::nullopt;
    char out[INET6_ADDRSTRLEN];
    // A dual-stack listener sees an IPv4 peer as ::ffff:a.b.c.d: that is the IPv4 address, in
    // the one form an IPv4 listener and a proxy's header give it.
    bool v4 = is_v4_mapped(*address);
    const void* bytes = v4 ? static_cast<const void*>(address->data() + 12) : address->data();
    if (inet_ntop(v4 ? AF_INET : AF_INET6, bytes, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

errors::PublicError invalid_key() {
    return errors::PublicError::make(
        401, "invalid_key",
        "A valid gateway Bearer key is required. Send the virtual key as 'Authorization: Bearer <key>'.",
        "authentication_error");
}

errors::PublicError request_too_large() {
    return errors::PublicError::make(413, "request_too_large",
                                     "Request body exceeds the gateway limit. Reduce the request size and resend.",
                                     "invalid_request_error");
}

errors::PublicError body_timeout() {
    return errors::PublicError::make(408, "request_timeout",
                                     "The request body did not arrive before the request deadline.",
                                     "invalid_request_error");
}

errors::PublicError body_memory_full() {
    auto error = errors::PublicError::make(
        503, "gateway_unavailable", "The gateway holds as many request bodies as it may. Retry the request shortly.",
        "api_error");
    error.retry_after_seconds = 2;
    return error;
}

errors::PublicError invalid_body_framing() {
    return errors::PublicError::make(400, "invalid_request", "Request body framing is invalid. Re-encode the body and resend.",
                                     "invalid_request_error");
}


boost::asio::awaitable<std::expected<std::string, errors::PublicError>> read_body(http::Request& request) {
    auto body = co_await request.read_body(kBodyLimit);
    if (!body && body.error() == http::BodyError::invalid) co_return std::unexpected(invalid_body_framing());
    if (!body && body.error() == http::BodyError::timed_out) co_return std::unexpected(body_timeout());
    if (!body && body.error() == http::BodyError::no_room) co_return std::unexpected(body_memory_full());
    if (!body) co_return std::unexpected(request_too_large());
    co_return std::move(*body);
}

std::expected<std::string, errors::PublicError> bearer_key(const http::Headers& headers) {
    auto value = headers.first("authorization");
    if (!value) return std::unexpected(invalid_key());
    for (unsigned char c : *value) {
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::unexpected(invalid_key());
    }
    constexpr std::string_view prefix = "Bearer ";
    if (value->substr(0, prefix.size()) != prefix) return std::unexpected(invalid_key());
    std::string_view rest = ascii::trim_blanks(value->substr(prefix.size()));
    if (rest.empty()) return std::unexpected(invalid_key());
    return std::string(rest);
}

std::optional<std::string> latin1_header(const http::Headers& headers, std::string_view name) {
    auto value = headers.first(name);
    if (!value) return std::nullopt;
    return latin1::text(*value);
}

std::optional<std::string> latin1_header_list(const http::Headers& headers, std::string_view name) {
    auto values = headers.all(name);
    if (values.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += latin1::text(values[i]);
    }
    return out;
}

std::expected<TrustedNetworks, std::string> TrustedNetworks::parse(const std::vector<std::string>& cidrs) {
    TrustedNetworks trusted;
    for (const auto& text : cidrs) {
        std::string_view view = text;
        auto slash = view.find('/');
        auto address = parse_address(view.substr(0, slash));
        if (!address) return std::unexpected("`" + text + "` is not an IP network");
        bool v4 = view.substr(0, slash).find(':') == std::string_view::npos;
        unsigned prefix = v4 ? 32 : 128;
        if (slash != std::string_view::npos) {
            std::string_view digits = view.substr(slash + 1);
            if (digits.empty() || digits.size() > 3) return std::unexpected("`" + text + "` is not an IP network");
            unsigned n = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::unexpected("`" + text + "` is not an IP network");
                n = n * 10 + static_cast<unsigned>(c - '0');
            }
            if (n > prefix) return std::unexpected("`" + text + "` is not an IP network");
            prefix = n;
        }
        trusted.networks_.push_back(Network{*address, v4 ? prefix + 96 : prefix});
    }
    return trusted;
}

TrustedNetworks TrustedNetworks::loopback() { return *parse({"127.0.0.0/8", "::1/128"}); }

bool TrustedNetworks::contains(std::string_view ip) const {
    auto address = parse_address(ip);
    if (!address) return false;
    for (const auto& network : networks_) {
        // An IPv4 network only matches IPv4 (or IPv4-mapped) peers.
        if (network.prefix >= 96 && is_v4_mapped(network.address) && !is_v4_mapped(*address)) continue;
        unsigned bits = network.prefix;
        bool match = true;
        for (unsigned i = 0; i < 16 && bits > 0; ++i) {
            unsigned take = std::min(bits, 8u);
            std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
            if ((network.address[i] & mask) != ((*address)[i] & mask)) {
                match = false;
                break;
            }
            bits -= take;
        }
        if (match) return true;
    }
    return false;
}

std::optional<std::string> forwarded_client_ip(const http::Headers& headers, const TrustedNetworks& trusted) {
    // The header's values read as one list, walked from its right end: each element is the
    // address the hop to its right saw, so only trusted hops vouch for the element left of them.
    std::optional<std::string_view> leftmost;
    auto values = headers.all("x-forwarded-for");
    for (auto v = values.rbegin(); v != values.rend(); ++v) {
        std::string_view list = *v;
        while (true) {
            auto comma = list.rfind(',');
            std::string_view piece = comma == std::string_view::npos ? list : list.substr(comma + 1);
            std::string_view element = trim_latin1(piece);
            if (!element.empty()) {
                if (!trusted.contains(element)) return address_or_text(element);
                leftmost = element;
            }
            if (comma == std::string_view::npos) break;
            list = list.substr(0, comma);
        }
    }
    // Every hop was a trusted proxy: the farthest one known is the client.
    if (leftmost) return address_or_text(*leftmost);
    // A proxy that appends x-forwarded-for passes the client's own x-real-ip through; one that
    // sets x-real-ip writes no list. So x-real-ip is believed only where no list came.
    if (auto real = headers.first("x-real-ip")) {
        std::string_view trimmed = trim_latin1(*real);
        if (!trimmed.empty()) return address_or_text(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> client_ip(const http::Request& request, const TrustedNetworks& trusted) {
    const std::string& peer = request.peer().ip;
    if (trusted.contains(peer)) {
        if (auto forwarded = forwarded_client_ip(request.headers(), trusted)) return forwarded;
    }
    if (peer.empty()) return std::nullopt;
    // A scoped peer (fe80::1%eth0) is no address here: it goes as the socket layer wrote it.
    if (auto canonical = canonical_address(peer)) return canonical;
    return peer;
}

namespace {

// The identity members and the request header each is read from.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAppIdentityMembers = {{
    {"app_referer", "http-referer"},
    {"app_title", "x-title"},
    {"user_agent", "user-agent"},
    {"originator", "originator"},
}};

}  // namespace

void with_app_identity(boost::json::value& value, const http::Headers& headers) {
    if (!value.is_object()) return;
    auto& object = value.get_object();
    for (auto [member, header] : kAppIdentityMembers) {
        auto text = latin1_header(headers, header);
        if (text) {
            object[member] = *text;
        } else {
            object[member] = nullptr;
        }
    }
}

void app_identity_members(encode::ObjectText& object, const http::Headers& headers) {
    for (auto [member, header] : kAppIdentityMembers) object.string_or_null(member, latin1_header(headers, header));
}

}  // namespace qvn::incoming
