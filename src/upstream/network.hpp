// The one provider HTTP client and its public-egress policy: the endpoint URL rule, the
// public-address test, and the resolvers that keep host names from reaching private networks.
#pragma once
#include "upstream/engine.hpp"
#include "upstream/http.hpp"
#include "upstream/provider_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::upstream::network {

namespace asio = boost::asio;

inline constexpr std::string_view kEndpointRefusedMessage =
    "provider endpoint is not allowed; configure a public HTTPS endpoint";
inline constexpr std::string_view kPublicDnsMessage = "provider DNS must resolve only to public addresses";

// Whether the address is publicly routable (fixed mask-and-compare tests, no allocation).
bool public_address(const asio::ip::address& address);
bool public_address(const asio::ip::address_v4& address);
bool public_address(const asio::ip::address_v6& address);

// The egress rule refused a URL; the failure it becomes is `network::refused()`.
struct EndpointRefused {};

// The endpoint rule: https, no credentials, no fragment, no explicit port 0, a host, and an IP
// literal host only when public. Host names are left to the resolver.
std::expected<void, EndpointRefused> allowed_url(const http::Url& url);

// What `post` does with a URL text when public upstreams are enforced: the byte scan, the
// parse and `allowed_url`; the parsed URL is what the transfer then dials.
std::expected<http::Url, EndpointRefused> public_endpoint(std::string_view text);

// Asks the operating system (getaddrinfo) on a small pool of its own threads, so no runtime
// worker waits on a lookup. An IP literal is answered at once.
class SystemResolver final : public http::Resolver {
public:
    asio::awaitable<http::ResolveResult> resolve(std::string host) const override;
};

// Passes the wrapped resolver's answer on only when it is non-empty and every address in it
// is public; otherwise a permission-denied error "provider DNS must resolve only to public
// addresses". One private address refuses the whole answer.
class PublicResolver final : public http::Resolver {
public:
    explicit PublicResolver(std::shared_ptr<const http::Resolver> inner);
    asio::awaitable<http::ResolveResult> resolve(std::string host) const override;

private:
    std::shared_ptr<const http::Resolver> inner_;
};

struct ClientSettings {
    // The serve configuration's connect_timeout_seconds (at least 0.001 is used).
    double connect_timeout_seconds = 10.0;
    bool public_upstreams_only = false;

    // Development and test knobs; the serve configuration sets none of them.
    bool http2_prior_knowledge = false;
    std::optional<std::string> ca_file;
    // With public upstreams only: replaces PublicResolver over SystemResolver.
    std::shared_ptr<const http::Resolver> resolver;
    // With public upstreams only: replaces `public_address` as the test of the address dialled.
    std::function<bool(const asio::ip::address&)> address_check;
};

class UpstreamClient;

// A request being prepared (a POST unless `method` says otherwise): headers and a body, then `send`.
class RequestBuilder {
public:
    // Header names and values are checked when the request is sent; an invalid one makes the
    // send fail as a builder error. `sensitive` marks credentials (never logged here).
    RequestBuilder& header(std::string name, std::string value, bool sensitive = false);
    // The bytes as they are, with no content type of their own.
    RequestBuilder& body(std::string bytes);
    // Sent as Content-Type unless a header names one.
    RequestBuilder& default_content_type(std::string content_type);
    // A JSON text; "application/json" is sent unless a header names a content type.
    RequestBuilder& json(std::string text);
    RequestBuilder& method(engine::Method method);
    // See engine::RequestSpec::receive_buffer.
    RequestBuilder& receive_buffer(std::size_t bytes);

    // Starts the request. Every failure, a build failure included, is reported by the
    // pending response's `head`.
    engine::PendingResponse send() &&;

private:
    friend class UpstreamClient;
    RequestBuilder(std::shared_ptr<engine::Engine> engine, std::shared_ptr<const http::Resolver> resolver,
                   std::string url_text, std::optional<http::Url> parsed);
    std::shared_ptr<engine::Engine> engine_;
    std::shared_ptr<const http::Resolver> resolver_;
    engine::RequestSpec spec_;
};

// Built once at server start and shared by every request task (copies share one engine).
// Must be released before its io_context is destroyed.
class UpstreamClient final : public ProviderClient {
public:
    static std::expected<UpstreamClient, std::string> create(asio::any_io_executor executor, ClientSettings settings);
    // One transfer engine core per executor, each run by one thread (a runtime's workers).
    static std::expected<UpstreamClient, std::string> create(std::vector<asio::any_io_executor> executors,
                                                             ClientSettings settings);

    // Prepares (does not send) a POST. With public upstreams only, a URL outside the egress
    // rule is refused here and nothing is sent; otherwise the text is used as given and an
    // invalid URL fails at send time.
    std::expected<RequestBuilder, EndpointRefused> post(std::string_view url) const;

    // `post`, the request's headers and body, `send`, and the wait for the head.
    asio::awaitable<OpenHead> open(ProviderRequest request, std::chrono::steady_clock::time_point head_deadline) const override;

    bool public_upstreams_only() const override { return public_upstreams_only_; }
    // The transfer engine's spare handles.
    void release_idle_resources() const override { engine_->release_spare_handles(); }

private:
    UpstreamClient(std::shared_ptr<engine::Engine> engine, std::shared_ptr<const http::Resolver> resolver,
                   bool public_upstreams_only)
        : engine_(std::move(engine)), resolver_(std::move(resolver)), public_upstreams_only_(public_upstreams_only) {}
    std::shared_ptr<engine::Engine> engine_;
    std::shared_ptr<const http::Resolver> resolver_;  // only with public upstreams only
    bool public_upstreams_only_ = false;
};

}  // namespace qvn::upstream::network
