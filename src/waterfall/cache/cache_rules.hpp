// What the Gemini and Vertex AI explicit context cache relies on: the cache collection of a
// deployment URL, resource names, the check of a create instruction, RFC 3339 expiries, the
// clocks, the headers and bounded replies of the cache requests, and the cached rung.
#pragma once
#include "admission/wire.hpp"
#include "failures/errors.hpp"
#include "rt/time.hpp"
#include "upstream/engine.hpp"
#include "upstream/http.hpp"
#include "upstream/provider_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::waterfall::attempt::google_cache {

namespace asio = boost::asio;

// The providers' published service hosts.
inline constexpr std::string_view GEMINI_API_HOST = "generativelanguage.googleapis.com";
inline constexpr std::string_view VERTEX_AI_HOST = "aiplatform.googleapis.com";

// Provider replies are read up to this many bytes.
inline constexpr std::size_t kReplyLimit = 65'536;
// A cache closer to its expiry than this is not used, and a create instruction must ask for
// more than this.
inline constexpr double kExpiryMarginSeconds = 5.0;
// The furthest a create instruction may set a new cache's expiry.
inline constexpr double kCreateHorizonSeconds = 300.0;

inline constexpr std::string_view kGeminiResourcePrefix = "cachedContents/";
inline constexpr std::string_view kAccountingMessage =
    "explicit cache accounting could not be confirmed; contact the gateway operator";

struct CacheEndpoint {
    // The cachedContents collection: the deployment's scheme, host and port, the collection
    // path, and for the Gemini API its "key" pair (no other query).
    upstream::http::Url url;
    // "cachedContents/" or "projects/<project>/locations/<location>/cachedContents/".
    std::string resource_prefix;
};

// Wall and monotonic clocks, replaceable so that tests can hold time still.
struct Clocks {
    std::function<double()> wall;
    std::function<rt::Instant()> monotonic;
    // epoch_now and the steady clock.
    static Clocks system();
};

// --- URL pieces --------------------------------------------------------------------------

using QueryPair = std::pair<std::string, std::string>;

// application/x-www-form-urlencoded, strictly: empty pieces between "&" are skipped, "+" is a
// space, and a "%" not followed by two hex digits or bytes that decode to invalid UTF-8 make
// the whole query unreadable (so no two different texts read as the same pairs).
std::optional<std::vector<QueryPair>> decode_form(std::string_view query);
// The form serializer: letters, digits and "*-._" as they are, space as "+", the rest %XX.
std::string encode_form(const std::vector<QueryPair>& pairs);

// Any ASCII white space or Unicode White_Space character (invalid UTF-8 counts as present).
bool has_white_space(std::string_view text);

// The URL's parts as libcurl keeps them; the host lower-cased as a URL standard parser would.
std::string url_host(const upstream::http::Url& url);
std::string url_path(const upstream::http::Url& url);
std::optional<std::string> url_query(const upstream::http::Url& url);
// Scheme, credentials, host and a non-default port, as the URL standard writes them.
std::string url_origin(const upstream::http::Url& url);
// The whole serialization with the query replaced (nothing: no query); the fragment, if any,
// follows. Built from the parts, never from libcurl's own writer.
std::string serialize_with_query(const upstream::http::Url& url, const std::optional<std::string>& query);
std::string serialize(const upstream::http::Url& url);

// --- the helpers -------------------------------------------------------------------------

// 1 to 256 bytes of letters, digits, "-", "." and "_", and neither "." nor "..".
bool identifier(std::string_view text);

// The collection of a streamGenerateContent deployment URL of the Gemini API or Vertex AI;
// nothing for any other URL.
std::optional<CacheEndpoint> cache_endpoint(std::string_view deployment_url);

// Binds the control plane's prefix for this deployment's caches (a Vertex project may be
// named by its number); a prefix of another collection gives `internal()`.
std::expected<CacheEndpoint, errors::Failure> bind_resource_prefix(CacheEndpoint endpoint, std::string_view prefix);

// The name is the prefix followed by an identifier.
bool valid_resource(std::string_view prefix, std::string_view name);

// The control plane's create instruction: an expiry more than 5 and at most 300 s after `now`,
// a URL naming this collection, and a body without "ttl" whose "expireTime" is that expiry.
bool valid_create(const upstream::http::Url& endpoint_url, std::string_view create_url, const boost::json::value& body,
                  double expected_expiry, double now);
bool valid_create(const upstream::http::Url& endpoint_url, std::string_view create_url, const boost::json::value& body,
                  double expected_expiry);

// Seconds since 1970-01-01T00:00:00Z of an RFC 3339 UTC time ("Z" or "+00:00", up to nine
// fraction digits, years 1970 to 9999); nothing for anything else.
std::optional<double> expiry_epoch(std::string_view text);

// The wall clock in seconds since the epoch; +inf when it reads before the epoch.
double epoch_now();

// The deadline failure once `now` has reached the deadline.
errors::Failure deadline_exceeded();
std::expected<void, errors::Failure> ensure_remaining(rt::Instant deadline, rt::Instant now = rt::Clock::now());

// Adds the rung's headers, each marked sensitive, except content-type, content-length and
// idempotency-key (any letter case).
upstream::ProviderRequest& wire_headers(upstream::ProviderRequest& request,
                                        const std::vector<std::pair<std::string, std::string>>& headers);

// The reply body as one JSON value (a key repeated in an object makes it unreadable), read
// until `deadline`: nothing for an announced length or a body over the limit, a read error, a
// passed deadline or text that is not JSON. The body is closed in every case.
asio::awaitable<std::optional<boost::json::value>> bounded_json(upstream::engine::Response& response,
                                                                rt::Instant deadline = rt::Instant::max());

// A cached rung: the accounting failure when the name, the payload's "cachedContent" or the
// expiry cannot be trusted; nothing when the cache expires within 5 s of `now`; otherwise a
// copy of the rung whose payload is the given one (and with no created-cache token count).
using Overlay = std::expected<std::optional<wire::DeploymentWire>, errors::Failure>;
// What `overlay` checks before anything else: the name, the payload's "cachedContent" and a
// finite expiry; false where it gives the accounting failure.
bool overlay_trusted(const boost::json::value& payload, std::string_view cache_name, std::string_view prefix,
                     double expires_at);
Overlay overlay(const wire::DeploymentWire& rung, boost::json::value payload, std::string_view cache_name,
                std::string_view prefix, double expires_at, double now);
Overlay overlay(const wire::DeploymentWire& rung, boost::json::value payload, std::string_view cache_name,
                std::string_view prefix, double expires_at);

// The one failure of cache accounting that cannot be trusted.
errors::Failure internal();

}  // namespace qvn::waterfall::attempt::google_cache
