/*
 * Decides which endpoints a provider request may reach, then builds the request and hands it to
 * the transfer engine. With public upstreams only, the URL is checked before a builder exists, the
 * default resolver refuses names with a non-public address, and an address check goes to the
 * engine for the moment of dialling. Without that mode the URL text goes to the engine unparsed,
 * and its errors arrive with the response head. Opening a request runs through the builder to the
 * engine at once; a coroutine then waits for the head. System name lookups block, so they run on a
 * separate pool and post their result back to the waiter's executor.
 */
#include "upstream/network.hpp"

#include "base/socket_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace qvn::upstream::network {

namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the case for prefix 0. With prefix 12 the
    // mask is 0xFFF00000, so 0xAC1F0001 becomes 0xAC100000 and matches that network. A network
    // with bits set below its prefix would never match.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

// Lookups block in getaddrinfo for as long as the system resolver takes; they get threads of
// their own. The pool lives for the whole process: joining it at exit could wait on a lookup.
asio::thread_pool& lookup_pool() {
    // Four lookups can run at once; a fifth waits in the pool's queue.
    static asio::thread_pool* pool = new asio::thread_pool(4);
    return *pool;
}

http::ResolveResult system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the real reason is in errno, which has to be read before another call
        // overwrites it.
        std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return std::unexpected(
            http::ResolveError{std::errc::io_error, "failed to lookup address information: " + reason});
    }
    // Entries that yield no IP address are skipped, so a successful lookup can still return an
    // empty list.
    std::vector<asio::ip::address> addresses;
    for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
        if (auto address = socket_address::ip(item->ai_addr, item->ai_addrlen)) addresses.push_back(*address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

template <typename Token>
auto async_system_lookup(std::string host, Token&& token) {
    return asio::async_initiate<Token, void(http::ResolveResult)>(
        [](auto handler, std::string host) {
            // The executor has to be taken from the handler before the handler is moved into its
            // erased form below.
            auto executor = asio::get_associated_executor(handler, lookup_pool().get_executor());
            // While the lookup runs on the other pool, the waiter's own context may have nothing
            // else to do; tracked work keeps it from stopping before the result is posted.
            auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            asio::any_completion_handler<void(http::ResolveResult)> erased(std::move(handler));
            asio::post(lookup_pool(), [host = std::move(host), erased = std::move(erased), work]() mutable {
                auto result = system_lookup(host);
                // Posting back makes the waiter resume on its own executor instead of on a lookup
                // thread.
                asio::post(work, [erased = std::move(erased), result = std::move(result)]() mutable {
                    std::move(erased)(std::move(result));
                });
            });
        },
        token, std::move(host));
}

bool has_unsafe_byte(std::string_view text) {
    // The bytes must be read as unsigned: as signed char, those from 0x80 up would be negative,
    // pass the first comparison and get internationalised names refused. Refused are controls,
    // space, backslash (0x5C) and DEL.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x5C || c == 0x7F) return true;
    }
    return false;
}

// Rounds up and never gives 0, which curl would read as its own default: 1.2345 seconds become
// 1235 ms, and zero, negative or NaN input becomes 1 ms.
std::chrono::milliseconds connect_timeout(double seconds) {
    constexpr double kMaxMs = 2'147'483'647.0;  // curl takes a long; keep it portable
    double ms = std::isnan(seconds) ? 1.0 : std::ceil(std::max(seconds, 0.001) * 1000.0);
    // Written as a negation so that whatever is not within the limit, infinity included, is capped
    // before the cast; converting an out-of-range double to an integer is undefined.
    if (!(ms <= kMaxMs)) ms = kMaxMs;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(ms, 1.0)));
}

}  // namespace

// Works on the address in host byte order, as the table is written. An address passes when no
// listed range holds it and its first octet is below 224.
bool public_address(const asio::ip::address_v4& address) {
    std::uint32_t a = address.to_uint();
    static constexpr struct {
        std::uint32_t network;
        int prefix;
    } kRefused[] = {
        {0x00000000, 8},   // 0.0.0.0/8 this network
        {0x0A000000, 8},   // 10.0.0.0/8 private use
        {0x64400000, 10},  // 100.64.0.0/10 shared address space
        {0x7F000000, 8},   // 127.0.0.0/8 loopback
        {0xA9FE0000, 16},  // 169.254.0.0/16 link-local
        {0xAC100000, 12},  // 172.16.0.0/12 private use
        {0xC0000000, 24},  // 192.0.0.0/24 IETF protocol assignments
        {0xC0000200, 24},  // 192.0.2.0/24 documentation
        {0xC0586300, 24},  // 192.88.99.0/24 6to4 relay anycast
        {0xC0A80000, 16},  // 192.168.0.0/16 private use
        {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
        {0xC6336400, 24},  // 198.51.100.0/24 documentation
        {0xCB007100, 24},  // 203.0.113.0/24 documentation
    };
    for (const auto& range : kRefused) {
        if (in_v4(a, range.network, range.prefix)) return false;
    }
    return (a >> 24) < 224;  // multicast, reserved and broadcast above
}

bool public_address(const asio::ip::address_v6& address) {
    auto b = address.to_bytes();
    // This is an allow-list: loopback, link-local, unique local and IPv4-mapped addresses lie
    // outside 2000::/3, so they need no entries of their own.
    if ((b[0] & 0xE0) != 0x20) return false;                                    // outside 2000::/3
    // A /23 takes seven bits of the third byte, hence the mask 0xFE: 2001:1ff:: is refused here,
    // 2001:200:: is not. The documentation range has 0x0D in that byte and needs its own line.
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0x00) return false;    // 2001::/23
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
    // These addresses carry an IPv4 address in their next 32 bits, which the IPv4 table would not
    // get to see.
    if (b[0] == 0x20 && b[1] == 0x02) return false;                             // 2002::/16 (6to4)
    if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0x00) return false;    // 3fff::/20
    return true;
}

bool public_address(const asio::ip::address& address) {
    return address.is_v4() ? public_address(address.to_v4()) : public_address(address.to_v6());
}

// The refusal is the same value whichever rule fails, so the caller cannot learn which one it was.
std::expected<void, EndpointRefused> allowed_url(const http::Url& url) {
    const auto refused = std::unexpected(EndpointRefused{});
    if (url.scheme() != "https") return refused;
    if (!url.user().empty() || !url.password().empty()) return refused;
    if (url.has_fragment()) return refused;
    // A written port 0 is refused; other ports pass.
    if (auto port = url.explicit_port(); port && url.effective_port() == std::uint16_t{0}) return refused;
    std::string host = url.host();
    if (host.empty()) return refused;
    if (auto literal = http::ip_literal(host); literal && !public_address(*literal)) return refused;
    return {};
}

std::expected<http::Url, EndpointRefused> public_endpoint(std::string_view text) {
    const auto refused = std::unexpected(EndpointRefused{});
    // Looks at the text as written, before the parser can normalise anything.
    if (has_unsafe_byte(text)) return refused;
    auto parsed = http::Url::parse(text);
    if (!parsed) return refused;
    if (!allowed_url(*parsed)) return refused;
    // The resolver and the address pin need the ASCII form of an internationalised name.
    if (!http::ip_literal(parsed->host()) && !parsed->ascii_host()) return refused;
    return std::move(*parsed);
}

asio::awaitable<http::ResolveResult> SystemResolver::resolve(std::string host) const {
    // A literal is its own answer and takes no lookup thread.
    if (auto literal = http::ip_literal(host)) co_return std::vector<asio::ip::address>{*literal};
    co_return co_await async_system_lookup(std::move(host), asio::use_awaitable);
}

PublicResolver::PublicResolver(std::shared_ptr<const http::Resolver> inner) : inner_(std::move(inner)) {}

asio::awaitable<http::ResolveResult> PublicResolver::resolve(std::string host) const {
    auto resolved = co_await inner_->resolve(std::move(host));
    if (!resolved) co_return resolved;
    // One non-public address refuses the whole name, even beside public ones, so the list handed
    // on never holds an address that must not be dialled. An empty list is refused too; the inner
    // resolver's own error passes through unchanged.
    bool all_public = !resolved->empty();
    for (const auto& address : *resolved) all_public = all_public && public_address(address);
    if (!all_public) {
        co_return std::unexpected(http::ResolveError{std::errc::permission_denied, std::string(kPublicDnsMessage)});
    }
    co_return resolved;
}

RequestBuilder::RequestBuilder(std::shared_ptr<engine::Engine> engine, std::shared_ptr<const http::Resolver> resolver,
                               std::string url_text, std::optional<http::Url> parsed)
    : engine_(std::move(engine)), resolver_(std::move(resolver)) {
    spec_.url_text = std::move(url_text);
    spec_.parsed = std::move(parsed);
}

// Adds without replacing: a repeated name gives two entries. Nothing is validated here; an invalid
// header surfaces as an error from the pending response's head.
RequestBuilder& RequestBuilder::header(std::string name, std::string value, bool sensitive) {
    spec_.headers.push_back({std::move(name), std::move(value), sensitive});
    return *this;
}

// Also drops a default content type set earlier, so a caller that wants one must set it after the
// body.
RequestBuilder& RequestBuilder::body(std::string bytes) {
    spec_.body = std::move(bytes);
    spec_.default_content_type.reset();
    return *this;
}

RequestBuilder& RequestBuilder::default_content_type(std::string content_type) {
    spec_.default_content_type = std::move(content_type);
    return *this;
}

RequestBuilder& RequestBuilder::method(engine::Method method) {
    spec_.method = method;
    return *this;
}

RequestBuilder& RequestBuilder::receive_buffer(std::size_t bytes) {
    spec_.receive_buffer = bytes;
    return *this;
}

RequestBuilder& RequestBuilder::json(std::string text) {
    spec_.body = std::move(text);
    spec_.default_content_type = "application/json";
    return *this;
}

// Moves the request out of the builder, hence the rvalue qualifier: a builder is spent after one
// send.
engine::PendingResponse RequestBuilder::send() && {
    spec_.resolver = resolver_;
    spec_.resolve_error_text = [](const http::ResolveError& error) { return error.message; };
    return engine_->start(std::move(spec_));
}

std::expected<UpstreamClient, std::string> UpstreamClient::create(asio::any_io_executor executor,
                                                                  ClientSettings settings) {
    std::vector<asio::any_io_executor> executors;
    executors.push_back(std::move(executor));
    return create(std::move(executors), std::move(settings));
}

std::expected<UpstreamClient, std::string> UpstreamClient::create(std::vector<asio::any_io_executor> executors,
                                                                  ClientSettings settings) {
    engine::EngineSettings engine_settings;
    engine_settings.connect_timeout = connect_timeout(settings.connect_timeout_seconds);
    engine_settings.http2_prior_knowledge = settings.http2_prior_knowledge;
    engine_settings.ca_file = settings.ca_file;
    // Stays null outside public mode, where the resolver and address check in the settings are not
    // consulted.
    std::shared_ptr<const http::Resolver> resolver;
    if (settings.public_upstreams_only) {
        // Through a proxy the address dialled would be the proxy's, and the address check would
        // judge that instead of the upstream's.
        engine_settings.use_environment_proxy = false;
        engine_settings.https_only = true;
        // The lambda is needed because public_address is overloaded, and a bare name would not
        // tell std::function which overload to take.
        engine_settings.address_check = settings.address_check
                                            ? settings.address_check
                                            : [](const asio::ip::address& address) { return public_address(address); };
        engine_settings.address_refusal_text = std::string(kPublicDnsMessage);
        // A resolver from the settings replaces the filtering one as well; the address check still
        // applies to what it returns when that is dialled.
        resolver = settings.resolver ? settings.resolver
                                     : std::make_shared<PublicResolver>(std::make_shared<SystemResolver>());
    }
    auto engine = engine::Engine::create(std::move(executors), std::move(engine_settings));
    if (!engine) return std::unexpected(engine.error());
    return UpstreamClient(std::move(*engine), std::move(resolver), settings.public_upstreams_only);
}

std::expected<RequestBuilder, EndpointRefused> UpstreamClient::post(std::string_view url) const {
    // Nothing is refused in this mode: a malformed URL is reported later, through the response
    // head.
    if (!public_upstreams_only_) return RequestBuilder(engine_, nullptr, std::string(url), std::nullopt);
    auto endpoint = public_endpoint(url);
    if (!endpoint) return std::unexpected(endpoint.error());
    // The parsed URL goes along with the text, so the engine uses the very object that was checked
    // instead of parsing again.
    return RequestBuilder(engine_, resolver_, std::string(url), std::move(*endpoint));
}

namespace {

// Gives a refusal the same awaitable form as a started request, so callers of open handle both in
// one place.
asio::awaitable<OpenHead> refused_head() { co_return std::unexpected(OpenError{.endpoint_refused = true}); }

// Takes the pending response by value: the coroutine frame owns it, and destroying the awaitable
// before the head arrives aborts the request.
asio::awaitable<OpenHead> await_head(engine::PendingResponse pending, std::chrono::steady_clock::time_point deadline) {
    auto head = co_await pending.head(deadline);
    if (!head) co_return std::unexpected(OpenError{.error = std::move(head.error())});
    co_return std::move(*head);
}

}  // namespace

// Not a coroutine itself: the request is taken apart and started here, so only the pending
// response travels into the coroutine that waits.
asio::awaitable<OpenHead> UpstreamClient::open(ProviderRequest request,
                                               std::chrono::steady_clock::time_point head_deadline) const {
    auto builder = post(request.url);
    if (!builder) return refused_head();
    for (auto& header : request.headers) {
        builder->header(std::move(header.name), std::move(header.value), header.sensitive);
    }
    // Has to come before the content type below, which setting the body would clear.
    builder->body(std::move(request.body));
    builder->method(request.method);
    if (request.streamed) builder->receive_buffer(kStreamedReceiveBuffer);
    if (request.content_type) builder->default_content_type(std::move(*request.content_type));
    // The request is sent before the returned awaitable is first awaited. The deadline is a point
    // in time, so a delay before awaiting counts against it.
    return await_head(std::move(*builder).send(), head_deadline);
}

}  // namespace qvn::upstream::network
