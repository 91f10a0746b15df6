// The provider client as the request path sees it: one request value in, the response head
// (or why there is none) out. The server's client is `network::UpstreamClient`; tests script
// their own.
#pragma once
#include "upstream/engine.hpp"
#include "upstream/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qvn::upstream {

namespace asio = boost::asio;

// One request to a provider (a POST unless it says otherwise). It owns every byte it sends, so nothing it refers to can go away
// while the request waits.
struct ProviderRequest {
    std::string url;
    std::vector<engine::OutgoingHeader> headers;
    std::string body;
    // Sent as Content-Type when no header names one (JSON bodies); raw bodies carry none.
    std::optional<std::string> content_type;
    engine::Method method = engine::Method::post;
    // The answer is relayed as it arrives. Its pieces are small, and a stream can be held open
    // for minutes: over HTTP/1.1 in the clear its body is read through a small buffer
    // (kStreamedReceiveBuffer) so that a held stream keeps little (see
    // engine::RequestSpec::receive_buffer).
    bool streamed = false;
};

// The smallest receive buffer curl takes. A provider's stream events are a few hundred bytes
// each; a larger burst only takes more reads.
inline constexpr std::size_t kStreamedReceiveBuffer = 1024;

// Why a request got no response head: the egress policy refused its URL (nothing was sent),
// or the transport failed (time-outs included).
struct OpenError {
    bool endpoint_refused = false;
    http::HttpError error;  // meaningful only when the endpoint was not refused
};

using OpenHead = std::expected<engine::Response, OpenError>;

class ProviderClient {
public:
    virtual ~ProviderClient() = default;
    // Sends the request and waits for its response head until the deadline (a passed deadline
    // is an error marked as a time-out). A 1xx head is skipped; any other status is returned
    // with its body unread. Dropping the wait cancels the request.
    virtual asio::awaitable<OpenHead> open(ProviderRequest request,
                                           std::chrono::steady_clock::time_point head_deadline) const = 0;
    // Whether only public HTTPS endpoints may be reached.
    virtual bool public_upstreams_only() const = 0;
    // Lets go of what the client keeps only to start later requests sooner (the idle release
    // calls it). From any thread.
    virtual void release_idle_resources() const {}
};

}  // namespace qvn::upstream
