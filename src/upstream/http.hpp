// Value types of the provider HTTP client: parsed URLs, response headers, client errors with
// their cause chain, the pluggable name resolver, and the checks a header passes before sending.
#pragma once
#include "http/headers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// libcurl's URL handle, kept opaque here.
struct Curl_URL;

namespace qvn::upstream::http {

namespace asio = boost::asio;

// An absolute URL parsed by libcurl's URL API, the same parser the transfers use, so what the
// egress rules see is exactly what gets dialled.
class Url {
public:
    // A parse error is a short sentence that does not quote the text.
    static std::expected<Url, std::string> parse(std::string_view text);

    Url(Url&& other) noexcept;
    Url& operator=(Url&& other) noexcept;
    Url(const Url& other);
    Url& operator=(const Url& other);
    ~Url();

    // Lower-case scheme ("https").
    std::string scheme() const;
    // Empty when absent.
    std::string user() const;
    std::string password() const;
    // The host as written by the parser: IPv6 literals keep their brackets, IPv4 literals are
    // normalised to dotted decimal, names keep their letter case.
    std::string host() const;
    // The host in its ASCII (punycode) form; nothing when an internationalised name cannot be
    // converted.
    std::optional<std::string> ascii_host() const;
    // The port written in the URL, if any.
    std::optional<std::string> explicit_port() const;
    // The port the transfer connects to (the scheme's default when none is written).
    std::optional<std::uint16_t> effective_port() const;
    // Whether the text had a fragment, an empty one ("…#") included (the parser keeps no
    // empty fragment, so the text decides).
    bool has_fragment() const { return had_fragment_; }
    std::string text() const;
    // The path, query and fragment as the parser keeps them; nothing when absent.
    std::optional<std::string> path() const;
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    Curl_URL* handle() const { return handle_; }

private:
    Url(Curl_URL* handle, bool had_fragment) : handle_(handle), had_fragment_(had_fragment) {}
    Curl_URL* handle_ = nullptr;
    bool had_fragment_ = false;
};

// The host text with every leading "[" and trailing "]" removed, read as an IP literal.
std::optional<asio::ip::address> ip_literal(std::string_view host);

using HeaderEntry = std::pair<std::string, std::string>;

// Response headers in arrival order, duplicates kept; names compare ignoring ASCII case.
class Headers {
public:
    void append(std::string name, std::string value);
    // Continues the last value (an obsolete folded header line); nothing when empty.
    void extend_last(std::string_view more);
    // The first value of the header, or nothing.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    const std::vector<HeaderEntry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<HeaderEntry> entries_;
};

// The header checks of the server platform: an RFC 9110 token for a name; for a value no
// control character but horizontal tab, and no DEL, so that it can never end the header line
// early or smuggle another header.
using ::qvn::http::valid_header_name;
using ::qvn::http::valid_header_value;

// What went wrong with one request, as the client saw it.
enum class ErrorKind : std::uint8_t {
    builder,   // the request could not be built (URL, header, scheme)
    request,   // sending the request or receiving its head failed
    redirect,  // a redirect was refused
    body,      // reading the response body failed
    decode,    // decoding the response body failed
    status,    // an error status
    other,
};

struct ErrorCause {
    std::string text;
    // The cause is the connection layer failing to connect (resolution, TCP, TLS handshake).
    bool connect = false;
};

struct HttpError {
    ErrorKind kind = ErrorKind::other;
    bool timeout = false;
    std::vector<ErrorCause> causes;  // outermost first

    bool has_connect_cause() const;
    // The causes joined with ": ", for diagnostics and tests.
    std::string describe() const;
};

// The error a resolver reports; the client turns it into a connect failure whose innermost
// cause is `message`.
struct ResolveError {
    std::errc code = std::errc::io_error;
    std::string message;
    bool operator==(const ResolveError&) const = default;
};

using ResolveResult = std::expected<std::vector<asio::ip::address>, ResolveError>;

// The client's pluggable name resolver: every address of a host name (the client supplies the
// port). Implementations are stateless or internally synchronised.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual asio::awaitable<ResolveResult> resolve(std::string host) const = 0;
};

}  // namespace qvn::upstream::http
