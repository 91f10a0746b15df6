// The explicit cache's provider requests: measuring the prefix (":countTokens"), creating a
// cache (POST to the collection) and extending one (PATCH of its "expireTime"), each through
// the one provider client and never retried.
#pragma once
#include "admission/wire.hpp"
#include "rt/time.hpp"
#include "upstream/provider_client.hpp"
#include "waterfall/cache/cache_rules.hpp"
#include "waterfall/cache/messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::waterfall::attempt::google_cache {

// The rung's streamGenerateContent URL turned into its countTokens URL; of the query only the
// "key" pair stays.
std::optional<std::string> count_tokens_url(std::string_view deployment_url);
// "systemInstruction", "contents", "tools" and "toolConfig" of the payload, in that order.
boost::json::object count_tokens_body(const boost::json::object& payload);
// The cache resource below the endpoint's version segment, with the endpoint's query and
// "updateMask=expireTime"; nothing when the path has no segment or the name is not one of
// the endpoint's cache names.
std::optional<std::string> renewal_url(const CacheEndpoint& endpoint, std::string_view resource_name);

// The prefix's token count, or nothing for any failure; head and body wait until `deadline`.
asio::awaitable<std::optional<std::uint64_t>> count_tokens(const upstream::ProviderClient& client,
                                                           const wire::DeploymentWire& rung,
                                                           const boost::json::value& payload, rt::Instant deadline);

// Posts the payload to the bound endpoint. The status of any response that arrived goes to
// `status`; the record only for a 2xx reply whose name, expiry (not after `expires_at`) and
// token count pass their checks. A "createTime" is kept only when it is not after the expiry
// nor after the wall clock's now.
asio::awaitable<std::optional<Created>> create(const upstream::ProviderClient& client, const wire::DeploymentWire& rung,
                                               const CacheEndpoint& endpoint, const boost::json::value& payload,
                                               double expires_at, std::optional<std::uint16_t>& status,
                                               rt::Instant deadline, const Clocks& clocks);

struct Renewal {
    RenewOutcome outcome = RenewOutcome::failed;
    std::optional<std::string> expire_time;  // for "renewed": the provider's text as received
};

// PATCHes the grant's expiry: "failed" when the URL cannot be built, egress refuses it or the
// provider answers 4xx; "renewed" for a 2xx reply whose expiry is later than both `now` and the
// ready expiry and not later than the grant allows; "unknown" for everything else.
asio::awaitable<Renewal> renew_resource(const upstream::ProviderClient& client, const CacheEndpoint& endpoint,
                                        const wire::DeploymentWire& rung, std::string resource_name,
                                        const RenewGrant& grant, double ready_expires_at, rt::Instant deadline,
                                        double now);

}  // namespace qvn::waterfall::attempt::google_cache
