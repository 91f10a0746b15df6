/*
 * Derives provider URLs and bodies, sends each request once and turns the reply into a checked
 * value or a plain lack of one. The coroutines share one path: build the request, open it, look at
 * the status, read the JSON under the same deadline, then validate the fields. They differ in how
 * much of a failure they tell: counting gives nothing, creation also hands out the HTTP status,
 * and a renewal separates "failed" from "unknown". No state is kept between calls, but the
 * coroutines take references, which must stay valid until they finish.
 */
#include "waterfall/cache/wire.hpp"

#include "json/fields.hpp"
#include "json/writer.hpp"

#include <cmath>

namespace qvn::waterfall::attempt::google_cache {
namespace {

namespace bj = boost::json;

constexpr std::string_view kStreamSuffix = ":streamGenerateContent";
constexpr std::string_view kCountSuffix = ":countTokens";
constexpr std::string_view kJsonType = "application/json";

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The method stays at the request's default; the renewal replaces it with PATCH afterwards.
upstream::ProviderRequest json_request(std::string url, const wire::DeploymentWire& rung, std::string body) {
    upstream::ProviderRequest request;
    request.url = std::move(url);
    wire_headers(request, rung.headers);
    request.body = std::move(body);
    request.content_type = std::string(kJsonType);
    return request;
}

// A 2xx reply read as one JSON object; any other status is dropped unread.
asio::awaitable<std::optional<bj::object>> reply_object(upstream::engine::Response& response, rt::Instant deadline) {
    if (!success(response.status)) {
        response.body.close();
        co_return std::nullopt;
    }
    auto value = co_await bounded_json(response, deadline);
    // A late, malformed or non-object body all end as nothing, so callers cannot tell them apart.
    if (!value || !value->is_object()) co_return std::nullopt;
    co_return std::move(value->get_object());
}

// A missing member and one that is not a string both give a null pointer. The result points into
// the object and must not outlive it.
const bj::string* text_member(const bj::object& object, std::string_view name) {
    const auto* value = object.if_contains(name);
    return value != nullptr ? value->if_string() : nullptr;
}

// The creation reply's record, when every check passes.
std::optional<Created> created_record(const bj::object& reply, std::string_view prefix, double expires_at, double now) {
    const auto* name = text_member(reply, "name");
    const auto* expire_time = text_member(reply, "expireTime");
    const auto* usage = reply.if_contains("usageMetadata");
    // The order matters: the null test on the name must come before valid_resource dereferences
    // it.
    if (name == nullptr || !valid_resource(prefix, *name) || expire_time == nullptr || usage == nullptr ||
        !usage->is_object()) {
        return std::nullopt;
    }
    auto expiry = expiry_epoch(*expire_time);
    // The comparisons are negated so that NaN fails them; a plain "greater than expires_at" test
    // would let a NaN limit through. With a limit of 1000, an expiry of 1000 passes and 1001 does
    // not.
    if (!expiry || !(*expiry > 0) || !(*expiry <= expires_at)) return std::nullopt;
    const auto* tokens = usage->get_object().if_contains("totalTokenCount");
    auto total = tokens != nullptr ? json::as_u64(*tokens) : std::nullopt;
    if (!total || *total < 1) return std::nullopt;

    Created created{std::string(*name), std::string(*expire_time), std::nullopt, *total};
    // A bad creation time costs only this member, not the record. With now at 1500 and expiry at
    // 2000, a time of 1400 is kept and 1600 is dropped. The finite test matters because any time
    // would pass against an infinite now.
    if (const auto* create_time = text_member(reply, "createTime")) {
        auto at = expiry_epoch(*create_time);
        if (at && *at > 0 && *at <= *expiry && std::isfinite(now) && *at <= now) {
            created.create_time = std::string(*create_time);
        }
    }
    return created;
}

}  // namespace

std::optional<std::string> count_tokens_url(std::string_view deployment_url) {
    auto url = upstream::http::Url::parse(deployment_url);
    if (!url) return std::nullopt;
    std::string path = url_path(*url);
    // Only a streaming URL can be rewritten: a path ending in "/m:streamGenerateContent" becomes
    // "/m:countTokens", and any other ending gives nothing.
    if (!path.ends_with(kStreamSuffix)) return std::nullopt;
    path.resize(path.size() - kStreamSuffix.size());
    path += kCountSuffix;
    std::string text = url_origin(*url) + path;
    // A Gemini API deployment may authenticate with its "key" pair: the count needs it as the
    // creation and the renewal do. Nothing else of the query goes along ("alt" least of all).
    if (auto query = url_query(*url); query && !query->empty()) {
        auto pairs = decode_form(*query);
        // A query that cannot be decoded gives no URL at all, rather than a request that lacks its
        // key.
        if (!pairs) return std::nullopt;
        std::vector<QueryPair> kept;
        for (auto& pair : *pairs) {
            if (pair.first == "key") kept.push_back(std::move(pair));
        }
        if (!kept.empty()) text += "?" + encode_form(kept);
    }
    return text;
}

bj::object count_tokens_body(const bj::object& payload) {
    bj::object body;
    // Absent members are skipped, not sent as null. The values are copied because the creation
    // still posts the whole payload.
    for (std::string_view name : {"systemInstruction", "contents", "tools", "toolConfig"}) {
        if (const auto* value = payload.if_contains(name)) body[name] = *value;
    }
    return body;
}

std::optional<std::string> renewal_url(const CacheEndpoint& endpoint, std::string_view resource_name) {
    // The name goes into the path as it stands, so it is checked before anything is built.
    if (!valid_resource(endpoint.resource_prefix, resource_name)) return std::nullopt;
    std::string path = url_path(endpoint.url);
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string_view rest = std::string_view(path).substr(1);
    // For the path "/v1beta/cachedContents" this is "v1beta", and the name "cachedContents/abc"
    // then gives "/v1beta/cachedContents/abc". Without a second slash the whole rest is taken.
    // Both views point into path, which must stay unchanged until the text is built.
    std::string_view version = rest.substr(0, rest.find('/'));
    std::string text = url_origin(endpoint.url) + "/" + std::string(version) + "/" + std::string(resource_name) + "?";
    if (auto query = url_query(endpoint.url); query && !query->empty()) text += *query + "&";
    text += "updateMask=expireTime";
    return text;
}

asio::awaitable<std::optional<std::uint64_t>> count_tokens(const upstream::ProviderClient& client,
                                                           const wire::DeploymentWire& rung, const bj::value& payload,
                                                           rt::Instant deadline) {
    auto url = count_tokens_url(rung.url);
    if (!url || !payload.is_object()) co_return std::nullopt;
    auto request = json_request(std::move(*url), rung, encode::compact_json(count_tokens_body(payload.get_object())));
    auto head = co_await client.open(std::move(request), deadline);
    if (!head) co_return std::nullopt;
    auto reply = co_await reply_object(*head, deadline);
    if (!reply) co_return std::nullopt;
    const auto* total = reply->if_contains("totalTokens");
    if (total == nullptr) co_return std::nullopt;
    // A count of zero is returned as a count; only a missing or unreadable total gives nothing.
    co_return json::as_u64(*total);
}

asio::awaitable<std::optional<Created>> create(const upstream::ProviderClient& client, const wire::DeploymentWire& rung,
                                               const CacheEndpoint& endpoint, const bj::value& payload,
                                               double expires_at, std::optional<std::uint16_t>& status,
                                               rt::Instant deadline, const Clocks& clocks) {
    // Cleared first, so that when no response arrives the caller does not report a status left
    // from before.
    status.reset();
    auto request = json_request(serialize(endpoint.url), rung, encode::compact_json(payload));
    auto head = co_await client.open(std::move(request), deadline);
    if (!head) co_return std::nullopt;
    // Stored before the body is read, because the body can still fail: a 200 with unreadable JSON
    // leaves 200 here and no record.
    status = head->status;
    auto reply = co_await reply_object(*head, deadline);
    if (!reply) co_return std::nullopt;
    // The clock is read after the reply has arrived, so a creation time stamped during the request
    // is not taken for a future one.
    co_return created_record(*reply, endpoint.resource_prefix, expires_at, clocks.wall());
}

asio::awaitable<Renewal> renew_resource(const upstream::ProviderClient& client, const CacheEndpoint& endpoint,
                                        const wire::DeploymentWire& rung, std::string resource_name,
                                        const RenewGrant& grant, double ready_expires_at, rt::Instant deadline,
                                        double now) {
    auto url = renewal_url(endpoint, resource_name);
    // Nothing has been sent at this point, so the renewal certainly did not happen.
    if (!url) co_return Renewal{RenewOutcome::failed, std::nullopt};
    bj::object body;
    body["expireTime"] = grant.expire_time;
    auto request = json_request(std::move(*url), rung, encode::compact_json(body));
    request.method = upstream::engine::Method::patch;
    auto head = co_await client.open(std::move(request), deadline);
    if (!head) {
        // Only a refused endpoint proves that the request never went out; after any other error
        // the provider may have applied it.
        co_return Renewal{head.error().endpoint_refused ? RenewOutcome::failed : RenewOutcome::unknown, std::nullopt};
    }
    // A 4xx is a definite no. A 5xx goes on to reply_object, which yields nothing, and so ends as
    // "unknown".
    if (head->status >= 400 && head->status <= 499) {
        head->body.close();
        co_return Renewal{RenewOutcome::failed, std::nullopt};
    }
    auto reply = co_await reply_object(*head, deadline);
    if (!reply) co_return Renewal{RenewOutcome::unknown, std::nullopt};
    const auto* expire_time = text_member(*reply, "expireTime");
    if (expire_time == nullptr) co_return Renewal{RenewOutcome::unknown, std::nullopt};
    auto expiry = expiry_epoch(*expire_time);
    // A NaN ready expiry leaves now as the floor. With now 1000, ready expiry 1500 and a grant up
    // to 2000, an answer of 1800 counts as renewed, while 1500 (nothing gained) and 2001 (beyond
    // the grant) are "unknown".
    const double floor = std::isnan(ready_expires_at) ? now : std::max(now, ready_expires_at);
    if (!expiry || !(*expiry > floor) || !(*expiry <= grant.expires_at)) {
        co_return Renewal{RenewOutcome::unknown, std::nullopt};
    }
    // Reports the provider's expiry, not the one asked for, since an earlier one within the bounds
    // is accepted too.
    co_return Renewal{RenewOutcome::renewed, std::string(*expire_time)};
}

}  // namespace qvn::waterfall::attempt::google_cache
