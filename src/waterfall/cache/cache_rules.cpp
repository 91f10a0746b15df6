/*
 * Works out from a streaming Gemini or Vertex AI deployment URL where its cached contents live,
 * then checks what is sent there and what comes back. cache_endpoint yields the collection URL and
 * the prefix its resource names must carry; bind_resource_prefix can swap that prefix for one
 * naming the project by number. valid_create compares a create request with the endpoint,
 * bounded_json reads a reply under a size limit and a deadline, and overlay puts a payload that
 * names a cache on a copy of the rung. No mutable state is shared; the overloads without a now
 * argument read epoch_now.
 */
#include "waterfall/cache/cache_rules.hpp"

#include "base/ascii.hpp"
#include "base/calendar.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "rt/wall_clock.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qvn::waterfall::attempt::google_cache {
namespace {

namespace bj = boost::json;
using upstream::http::Url;

constexpr std::string_view kStreamSuffix = ":streamGenerateContent";
constexpr std::size_t kIdentifierMax = 256;
constexpr std::size_t kProjectNumberMax = 20;

// Keeps empty pieces, so "a//b" gives three and a trailing separator gives an empty last one; the
// segment counts checked by the callers rely on this. Empty text gives one empty piece, so the
// result has at least one element. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<std::string> form_decode_piece(std::string_view piece) { return percent::decode_utf8(piece, true); }

// Form encoding works byte by byte, so a multi-byte character becomes several escapes; a space
// becomes "+", and a literal "+" is escaped to keep the two apart.
void form_encode_piece(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            percent::append_escape(out, c);
        }
    }
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

bool regional_label(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "aiplatform.googleapis.com" becomes "aiplatform.<location>.rep.googleapis.com".
std::string multi_region_host(std::string_view location) {
    std::string_view host = VERTEX_AI_HOST;
    // The host constant must contain a dot, because substr throws when given npos.
    std::size_t dot = host.find('.');
    std::string out(host.substr(0, dot));
    out += '.';
    out += location;
    out += ".rep";
    out += host.substr(dot);
    return out;
}

std::string regional_host(std::string_view location) {
    std::string out(location);
    out += '-';
    out += VERTEX_AI_HOST;
    return out;
}

enum class Family { gemini, vertex };

// Expects a lower-case host, as url_host returns it; the comparisons are exact. For
// "us-central1-aiplatform.googleapis.com" the part before the suffix is "us-central1", which
// passes regional_label. A dot in that part fails, so a deeper subdomain is not taken for a
// region.
std::optional<Family> host_family(std::string_view host) {
    if (host == GEMINI_API_HOST) return Family::gemini;
    if (host == VERTEX_AI_HOST || host == multi_region_host("us") || host == multi_region_host("eu")) return Family::vertex;
    std::string suffix = "-" + std::string(VERTEX_AI_HOST);
    if (host.size() > suffix.size() && host.ends_with(suffix) &&
        regional_label(host.substr(0, host.size() - suffix.size()))) {
        return Family::vertex;
    }
    return std::nullopt;
}

// Ties the location in the path to the host that is dialled. "us-aiplatform.googleapis.com" gets
// through host_family as a regional host, yet is refused here, since "us" and "eu" are served only
// by their multi-region hosts. The host is lower case, so a location written with capitals does
// not match either.
bool host_serves_location(std::string_view host, std::string_view location) {
    if (location == "global") return host == VERTEX_AI_HOST;
    if (location == "us" || location == "eu") return host == multi_region_host(location);
    return host == regional_host(location);
}

// A whole-text endpoint for the given origin, path and query, parsed by the client's parser.
std::optional<CacheEndpoint> make_endpoint(std::string_view origin, std::string_view path,
                                           const std::optional<std::string>& query, std::string prefix) {
    std::string text(origin);
    text += path;
    if (query) {
        text += '?';
        text += *query;
    }
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    return CacheEndpoint{std::move(*url), std::move(prefix)};
}

// Expects the segments version, "models" and the model, the last already checked by
// cache_endpoint. The model is left out of the result:
// "/v1beta/models/m:streamGenerateContent?alt=sse&key=k" becomes "/v1beta/cachedContents?key=k".
std::optional<CacheEndpoint> gemini_endpoint(std::string_view origin, const std::vector<std::string_view>& segments,
                                             const std::vector<QueryPair>& pairs) {
    if (segments.size() != 3) return std::nullopt;
    std::string_view version = segments[0];
    if ((version != "v1" && version != "v1beta") || segments[1] != "models") return std::nullopt;
    std::optional<std::string> key;
    bool alt = false;
    for (const auto& [name, value] : pairs) {
        if (name == "key") {
            // A repeated or empty key is refused, so there is no question which credential the
            // cache request carries. An absent key is accepted, and the endpoint then has no
            // query.
            if (key || value.empty()) return std::nullopt;
            key = value;
        } else if (name == "alt") {
            if (alt || value != "sse") return std::nullopt;
            alt = true;
        } else {
            return std::nullopt;
        }
    }
    std::string path = "/" + std::string(version) + "/cachedContents";
    std::optional<std::string> query;
    // The key was decoded by decode_form, so it has to be encoded again before it goes back into a
    // URL.
    if (key) query = encode_form({{"key", *key}});
    return make_endpoint(origin, path, query, std::string(kGeminiResourcePrefix));
}

std::optional<CacheEndpoint> vertex_endpoint(std::string_view origin, std::string_view host,
                                             const std::vector<std::string_view>& segments,
                                             const std::vector<QueryPair>& pairs) {
    // The nine segments are version, "projects", project, "locations", location, "publishers",
    // "google", "models" and the model; the checks below cover all but the model, which
    // cache_endpoint has already tested.
    if (segments.size() != 9) return std::nullopt;
    std::string_view version = segments[0];
    std::string_view project = segments[2];
    std::string_view location = segments[4];
    if ((version != "v1" && version != "v1beta1") || segments[1] != "projects" || !identifier(project) ||
        segments[3] != "locations" || !identifier(location) || segments[5] != "publishers" ||
        segments[6] != "google" || segments[7] != "models") {
        return std::nullopt;
    }
    if (!host_serves_location(host, location)) return std::nullopt;
    for (const auto& [name, value] : pairs) {
        if (name != "alt" || value != "sse") return std::nullopt;
    }
    std::string prefix = "projects/" + std::string(project) + "/locations/" + std::string(location) + "/cachedContents/";
    // The prefix ends in a slash so that a cache name can follow it directly, while the collection
    // path must not. Project p in us gives the prefix "projects/p/locations/us/cachedContents/"
    // and the path "/v1/projects/p/locations/us/cachedContents".
    std::string path = "/" + std::string(version) + "/" + prefix.substr(0, prefix.size() - 1);
    return make_endpoint(origin, path, std::nullopt, std::move(prefix));
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned decimal number; a leading "+" is tolerated.
std::optional<unsigned> read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

}  // namespace

Clocks Clocks::system() { return Clocks{&epoch_now, [] { return rt::Clock::now(); }}; }

// Keeps order and duplicates, which lets callers detect a repeated name. Empty pieces are skipped
// and a piece without "=" gets an empty value: "a&&b=1" gives (a, "") and (b, "1"). One piece that
// fails to decode fails the whole query.
std::optional<std::vector<QueryPair>> decode_form(std::string_view query) {
    std::vector<QueryPair> pairs;
    for (std::string_view piece : split(query, '&')) {
        if (piece.empty()) continue;
        std::size_t equals = piece.find('=');
        auto name = form_decode_piece(piece.substr(0, equals));
        auto value = form_decode_piece(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return pairs;
}

std::string encode_form(const std::vector<QueryPair>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Testing the output is enough to place separators, since even a pair with an empty name
        // and value leaves an "=" behind.
        if (!out.empty()) out += '&';
        form_encode_piece(out, name);
        out += '=';
        form_encode_piece(out, value);
    }
    return out;
}

// Malformed UTF-8 is reported as white space, so the callers, which reject on true, refuse such
// text as well. The loop ends because next_scalar advances on failure too.
bool has_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto scalar = utf8::next_scalar(text, i);
        if (!scalar || utf8::is_white_space(*scalar)) return true;
    }
    return false;
}

std::string url_host(const Url& url) { return ascii::lower(url.host()); }

std::string url_path(const Url& url) { return url.path().value_or(""); }

std::optional<std::string> url_query(const Url& url) { return url.query(); }

std::string url_origin(const Url& url) {
    std::string scheme = url.scheme();
    std::string out = scheme + "://";
    std::string user = url.user();
    std::string password = url.password();
    if (!user.empty() || !password.empty()) {
        out += user;
        if (!password.empty()) out += ":" + password;
        out += '@';
    }
    out += url_host(url);
    if (url.explicit_port()) {
        auto port = url.effective_port();
        if (!port || *port != default_port(scheme)) out += ":" + *url.explicit_port();
    }
    return out;
}

// Takes the query from the argument, not from the URL. An absent query and an empty one differ:
// the empty one still writes the "?".
std::string serialize_with_query(const Url& url, const std::optional<std::string>& query) {
    std::string out = url_origin(url) + url_path(url);
    if (query) out += "?" + *query;
    if (url.has_fragment()) out += "#" + url.fragment().value_or("");
    return out;
}

std::string serialize(const Url& url) { return serialize_with_query(url, url_query(url)); }

// Identifiers end up as single path segments, so a slash is not allowed, and "." and ".." are
// refused because URL handling can treat them as steps in the path.
bool identifier(std::string_view text) {
    if (text.empty() || text.size() > kIdentifierMax || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

// An empty result means the URL does not have the exact shape from which a cache location can be
// derived. Credentials, a fragment, a port other than 443 or an unexpected query parameter each
// lead to that result.
std::optional<CacheEndpoint> cache_endpoint(std::string_view deployment_url) {
    if (has_white_space(deployment_url)) return std::nullopt;
    auto url = Url::parse(deployment_url);
    if (!url) return std::nullopt;
    if (!url->user().empty() || !url->password().empty() || url->has_fragment()) return std::nullopt;
    if (url->scheme() != "https" || url->effective_port() != std::optional<std::uint16_t>(443)) return std::nullopt;
    std::string host = url_host(*url);
    if (host.empty()) return std::nullopt;
    auto family = host_family(host);
    if (!family) return std::nullopt;

    std::string path = url_path(*url);
    if (!path.starts_with('/')) return std::nullopt;
    auto segments = split(std::string_view(path).substr(1), '/');
    // split returns at least one piece, so back() is valid even for the path "/". In
    // "m:streamGenerateContent" the identifier tested is "m".
    std::string_view last = segments.back();
    if (!last.ends_with(kStreamSuffix) || !identifier(last.substr(0, last.size() - kStreamSuffix.size()))) {
        return std::nullopt;
    }
    auto pairs = decode_form(url_query(*url).value_or(""));
    if (!pairs) return std::nullopt;

    // The URL standard drops the scheme's default port, and only 443 gets this far.
    std::string origin = "https://" + host;
    if (*family == Family::gemini) return gemini_endpoint(origin, segments, *pairs);
    return vertex_endpoint(origin, host, segments, *pairs);
}

// Replaces the prefix only; the endpoint's URL stays as it was. For Gemini the prefix is fixed and
// must match. For Vertex AI the location must stay the same and the project must be given as a
// number: "projects/demo/locations/us/cachedContents/" may become
// "projects/123/locations/us/cachedContents/".
std::expected<CacheEndpoint, errors::Failure> bind_resource_prefix(CacheEndpoint endpoint, std::string_view prefix) {
    if (endpoint.resource_prefix == kGeminiResourcePrefix) {
        if (prefix != kGeminiResourcePrefix) return std::unexpected(internal());
        return endpoint;
    }
    auto own = split(endpoint.resource_prefix, '/');
    auto given = split(prefix, '/');
    // Six pieces, not five, because the trailing slash leaves an empty last one, which is checked
    // below.
    if (own.size() != 6 || given.size() != 6) return std::unexpected(internal());
    std::string_view number = given[1];
    // all_digits refuses empty text, so it must run before front() is read.
    bool number_ok = number.size() <= kProjectNumberMax && all_digits(number) && number.front() != '0';
    if (given[0] != "projects" || !number_ok || given[2] != "locations" || given[3] != own[3] ||
        given[4] != "cachedContents" || !given[5].empty()) {
        return std::unexpected(internal());
    }
    // A project named by its number must keep that number; a project name may be bound to any.
    if (all_digits(own[1]) && number != own[1]) return std::unexpected(internal());
    endpoint.resource_prefix = std::string(prefix);
    return endpoint;
}

// The rest after the prefix must be one identifier, so with the prefix "cachedContents/" the name
// "cachedContents/a" passes, while "cachedContents/a/b" and the bare prefix fail.
bool valid_resource(std::string_view prefix, std::string_view name) {
    return name.starts_with(prefix) && identifier(name.substr(prefix.size()));
}

bool valid_create(const Url& endpoint_url, std::string_view create_url, const bj::value& body, double expected_expiry,
                  double now) {
    // The expiry must lie after now plus the margin and no later than now plus the horizon. The
    // comparisons are negated so that a NaN in now makes them refuse as well.
    if (!std::isfinite(expected_expiry) || !(expected_expiry > now + kExpiryMarginSeconds) ||
        !(expected_expiry <= now + kCreateHorizonSeconds)) {
        return false;
    }
    if (has_white_space(create_url)) return false;
    auto url = Url::parse(create_url);
    if (!url) return false;
    auto endpoint_query = url_query(endpoint_url);
    auto given_pairs = decode_form(url_query(*url).value_or(""));
    auto endpoint_pairs = decode_form(endpoint_query.value_or(""));
    // Queries are compared decoded, so two encodings of the same pairs count as equal, but the
    // order of the pairs matters. The next comparison then puts the endpoint's own query on both
    // sides, leaving origin, path and fragment to be matched as text.
    if (!given_pairs || !endpoint_pairs || *given_pairs != *endpoint_pairs) return false;
    if (serialize_with_query(*url, endpoint_query) != serialize(endpoint_url)) return false;

    const auto* object = body.if_object();
    // A body with "ttl" is refused, so that "expireTime" alone sets the lifetime and can be
    // checked against the expected expiry.
    if (object == nullptr || object->contains("ttl")) return false;
    const auto* expire_time = object->if_contains("expireTime");
    if (expire_time == nullptr || !expire_time->is_string()) return false;
    auto expiry = expiry_epoch(expire_time->get_string());
    // Exact equality of doubles is intended to hold only when the expected expiry has the same
    // rounded value as the text, so it should come from expiry_epoch or the same arithmetic.
    return expiry && *expiry == expected_expiry;
}

bool valid_create(const Url& endpoint_url, std::string_view create_url, const bj::value& body, double expected_expiry) {
    return valid_create(endpoint_url, create_url, body, expected_expiry, epoch_now());
}

// Accepts UTC timestamps only, ending in "Z" or "+00:00". The shortest, "2030-01-01T00:00:00Z",
// has 20 characters; the longest has 19 for date and time, 10 for a dot and nine digits, and 6 for
// the offset, which makes 35.
std::optional<double> expiry_epoch(std::string_view text) {
    if (text.size() < 20 || text.size() > 35) return std::nullopt;
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return std::nullopt;
    }
    if (text.ends_with("Z")) {
        text.remove_suffix(1);
    } else if (text.ends_with("+00:00")) {
        text.remove_suffix(6);
    } else {
        return std::nullopt;
    }
    // The size is tested again before indexing, because removing "+00:00" from a 20-character text
    // leaves only 14.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    auto year = read_unsigned(text.substr(0, 4));
    auto month = read_unsigned(text.substr(5, 2));
    auto day = read_unsigned(text.substr(8, 2));
    auto hour = read_unsigned(text.substr(11, 2));
    auto minute = read_unsigned(text.substr(14, 2));
    auto second = read_unsigned(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > calendar::month_length(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    double fraction = 0;
    if (text.size() > 19) {
        // Allows a dot and one to nine digits, 21 to 29 characters in all; nine digits also keep
        // the integers below far from overflow. ".25" gives 25 / 100.
        if (text.size() < 21 || text.size() > 29 || text[19] != '.') return std::nullopt;
        std::string_view digits = text.substr(20);
        if (!all_digits(digits)) return std::nullopt;
        std::uint64_t numerator = 0;
        std::uint64_t denominator = 1;
        for (char c : digits) {
            numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
            denominator *= 10;
        }
        // Both are exact in a double, so the quotient is the correctly rounded fraction.
        fraction = static_cast<double>(numerator) / static_cast<double>(denominator);
    }
    std::int64_t days = calendar::days_from_date(calendar::Date{*year, *month, *day});
    // The time 03:04:05 adds 10800 + 240 + 5 = 11045 seconds to the days. Adding the fraction
    // rounds once more: for dates near 2030 a double resolves about 0.24 microseconds, so texts a
    // few nanoseconds apart can give the same value.
    std::int64_t seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second;
    return static_cast<double>(seconds) + fraction;
}

double epoch_now() {
    // A clock set before the epoch counts every cache as expired.
    const auto now = wall_clock::now();
    // Infinity also makes valid_create refuse, since no finite expiry lies beyond it.
    if (now < wall_clock::Time{}) return std::numeric_limits<double>::infinity();
    return wall_clock::unix_time(now);
}

errors::Failure deadline_exceeded() { return errors::Failure::execution_deadline(); }

// The deadline itself already counts as passed.
std::expected<void, errors::Failure> ensure_remaining(rt::Instant deadline, rt::Instant now) {
    if (now < deadline) return {};
    return std::unexpected(deadline_exceeded());
}

// Appends to the headers already in the request without replacing any, and returns the same
// request so calls can be chained. Content type and length are skipped because they describe the
// body, which the request holds separately.
upstream::ProviderRequest& wire_headers(upstream::ProviderRequest& request,
                                        const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (ascii::iequals(name, "content-type") || ascii::iequals(name, "content-length") ||
            ascii::iequals(name, "idempotency-key")) {
            continue;
        }
        request.headers.push_back({name, value, true});
    }
    return request;
}

namespace {

// The length a body announces, when it announces one; a number too large for 64 bits is
// still a length above every limit.
std::optional<std::uint64_t> announced_length(const upstream::http::Headers& headers) {
    auto value = headers.get("content-length");
    if (!value) return std::nullopt;
    std::string_view text = ascii::trim_blanks(*value);
    // A value that is not a plain number is treated as no announcement, leaving the limit to
    // read_bounded.
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : text) {
        // Up to (UINT64_MAX - 9) / 10 the next step fits whatever the digit is; beyond that the
        // result saturates.
        if (length > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

// Collects the body until its end; on a time-out, a read error or an oversized body the part
// already read is discarded.
asio::awaitable<std::optional<std::string>> read_bounded(upstream::engine::BodyStream& body, rt::Instant deadline) {
    std::string buffer;
    while (true) {
        // The result has three layers: the outer one is empty at the deadline, the middle one
        // holds a read error, and the inner one is empty at the end of the body.
        auto item = co_await body.read_until(deadline);
        if (!item || !*item) co_return std::nullopt;  // the deadline, or a read error
        if (!**item) co_return buffer;
        const std::string& chunk = ***item;
        // The buffer never exceeds the limit, so the subtraction cannot wrap; adding the chunk
        // first could. A body of exactly kReplyLimit bytes is accepted.
        if (chunk.size() > kReplyLimit - buffer.size()) co_return std::nullopt;
        buffer += chunk;
    }
}

}  // namespace

// An announced length over the limit ends the call before any of the body is read; the count in
// read_bounded still covers bodies that announce nothing. The body is closed before each return. A
// JSON null is a value here, distinct from the empty result of a failure.
asio::awaitable<std::optional<bj::value>> bounded_json(upstream::engine::Response& response, rt::Instant deadline) {
    auto length = announced_length(response.headers);
    if (length && *length > kReplyLimit) {
        response.body.close();
        co_return std::nullopt;
    }
    auto text = co_await read_bounded(response.body, deadline);
    response.body.close();
    if (!text) co_return std::nullopt;
    auto value = json::parse(*text);
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

// The payload must name the very cache the caller means, and that name must lie under the prefix,
// so a payload pointing at another project's or location's cache is not used.
bool overlay_trusted(const bj::value& payload, std::string_view cache_name, std::string_view prefix,
                     double expires_at) {
    const auto* object = payload.if_object();
    const auto* named = object ? object->if_contains("cachedContent") : nullptr;
    return valid_resource(prefix, cache_name) && named != nullptr && named->is_string() &&
           named->get_string() == cache_name && std::isfinite(expires_at);
}

// Has three outcomes: a failure when payload, name and prefix disagree, an empty optional when the
// cache is too close to expiry, and otherwise a copy of the rung with the payload in place. The
// rung passed in is left unchanged.
Overlay overlay(const wire::DeploymentWire& rung, bj::value payload, std::string_view cache_name,
                std::string_view prefix, double expires_at, double now) {
    if (!overlay_trusted(payload, cache_name, prefix, expires_at)) return std::unexpected(internal());
    // An expiry of exactly now plus the margin is already too close, matching the strict
    // comparison in valid_create.
    if (now + kExpiryMarginSeconds >= expires_at) return std::optional<wire::DeploymentWire>();
    wire::DeploymentWire cached = rung;
    cached.upstream_payload = std::move(payload);
    // Set again only by the step that created the cache in this very attempt.
    cached.created_cache_token_count.reset();
    return std::optional<wire::DeploymentWire>(std::move(cached));
}

Overlay overlay(const wire::DeploymentWire& rung, bj::value payload, std::string_view cache_name,
                std::string_view prefix, double expires_at) {
    return overlay(rung, std::move(payload), cache_name, prefix, expires_at, epoch_now());
}

errors::Failure internal() {
    return errors::Failure::make(errors::FailureClass::internal, std::string(kAccountingMessage));
}

}  // namespace qvn::waterfall::attempt::google_cache
