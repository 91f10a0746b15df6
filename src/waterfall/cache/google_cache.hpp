// The explicit context cache around one Gemini or Vertex AI attempt: asks the control plane
// whether a cache is ready or must be created, creates or renews it at the provider, reports
// every outcome back, and hands the attempt a rung whose body names the cache.
#pragma once
#include "admission/wire.hpp"
#include "bridge/bridge.hpp"
#include "failures/errors.hpp"
#include "rt/time.hpp"
#include "upstream/provider_client.hpp"
#include "waterfall/cache/cache_rules.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qvn::waterfall::attempt::google_cache {

// The only dialect served from an explicit cache.
inline constexpr std::string_view kCacheDialect = "gemini_generate_content";

// How each control-plane method is invoked: method name and argument text in, the reply text
// or the host's public error out (the bridge's `call`).
using ControlPlaneCall = std::function<asio::awaitable<bridge::Answer>(std::string method, std::string argument)>;

// Nothing: no cache, the attempt runs on its rung as it is. A rung: the cached rung to use for
// the rest of the attempt. A failure: the deadline failure or the accounting failure.
using Answer = std::expected<std::optional<wire::DeploymentWire>, errors::Failure>;

// One control-plane call bounded by `deadline`: the reply, or the accounting failure when the
// call fails in any way or is still running at the deadline (the call is then abandoned).
asio::awaitable<std::expected<std::string, errors::Failure>> callback(const ControlPlaneCall& call, rt::Instant deadline,
                                                                      std::string method, std::string argument);

// Whether the cache step can do anything for the rung: it allows the explicit cache, speaks the
// Gemini dialect and carries no raw body, and the attempt does not veto it. Checked before the
// step's coroutines are made, which every attempt would otherwise pay for.
bool may_apply(const wire::DeploymentWire& rung, bool suppressed);

// The cache step of one attempt. Borrows the rung and the provider client until it returns;
// `suppressed` is the attempt's own veto. Makes no call at all unless the rung allows the
// explicit cache, speaks the Gemini dialect, carries no raw body and has a cache endpoint.
asio::awaitable<Answer> execute(rt::Instant deadline, const wire::DeploymentWire& rung, std::string request_id,
                                const upstream::ProviderClient& client, ControlPlaneCall call, bool suppressed,
                                Clocks clocks = Clocks::system());

// `execute` with each method called through the bridge.
asio::awaitable<Answer> prepare(rt::Instant deadline, const wire::DeploymentWire& rung, std::string request_id,
                                const upstream::ProviderClient& client, std::shared_ptr<bridge::Bridge> bridge,
                                bool suppressed, Clocks clocks = Clocks::system());

}  // namespace qvn::waterfall::attempt::google_cache
