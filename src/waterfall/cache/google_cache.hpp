// The explicit context cache around one Gemini or Vertex AI attempt: asks the control plane
// whether a cache is ready or must be created, creates or renews it at the provider, reports
// every outcome back, and hands the attempt a rung whose body names the cache.
#pragma once
#include "admission/wire.hpp"
#include "bridge/bridge.hpp"
#include "failures/errors.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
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

// What the step reaches beyond its attempt, each shared so that what it owes the control plane
// outlives the request: the provider client, the control plane, and the counter of detached
// tasks that the server's shutdown waits for (none: the tasks are not counted).
struct Services {
    std::shared_ptr<const upstream::ProviderClient> client;
    std::shared_ptr<bridge::Bridge> bridge;
    std::shared_ptr<rt::TaskCounter> in_flight;
};

// Nothing: no cache, the attempt runs on its rung as it is. A rung: the cached rung to use for
// the rest of the attempt. A failure: the deadline failure or the accounting failure.
using Answer = std::expected<std::optional<wire::DeploymentWire>, errors::Failure>;

// One control-plane call bounded by `deadline`: the reply, or the accounting failure when the
// call fails in any way or is still running at the deadline (the call is then abandoned, and its
// answer, once the host gives it, goes to `orphan`).
asio::awaitable<std::expected<std::string, errors::Failure>> callback(bridge::Bridge& bridge, rt::Instant deadline,
                                                                      std::string method, std::string argument,
                                                                      bridge::Orphan orphan = {});

// Whether the cache step can do anything for the rung: it allows the explicit cache, speaks the
// Gemini dialect and carries no raw body, and the attempt does not veto it. Checked before the
// step's coroutines are made, which every attempt would otherwise pay for.
bool may_apply(const wire::DeploymentWire& rung, bool suppressed);

// The cache step of one attempt. Borrows the rung until it returns; `suppressed` is the
// attempt's own veto. Makes no call at all unless the rung allows the explicit cache, speaks the
// Gemini dialect, carries no raw body and has a cache endpoint.
//
// A creation or renewal, and the report the control plane is owed for it, run in a counted task
// of their own: the request waits for what it needs of them (the completion, the renewal's
// outcome) until its deadline, but its end (the client gone, the deadline passed) stops neither
// a provider request already sent nor its report, which is retried as a settlement is. A
// provider request not yet sent when the request ends is not sent; the report still goes. The
// server's stop (`in_flight`'s) ends a provider request under way too, its outcome then
// unknown, so that the report is delivered while the bridge runs. A preparation answered after
// the request stopped waiting for it gets the report it would have owed, as if nothing had been
// sent; a preparation the host has counts in `in_flight` until it is answered, so that the
// server's shutdown waits for that report too.
asio::awaitable<Answer> execute(rt::Instant deadline, const wire::DeploymentWire& rung, std::string request_id,
                                Services services, bool suppressed, Clocks clocks = Clocks::system());

}  // namespace qvn::waterfall::attempt::google_cache
