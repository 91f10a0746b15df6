#include "waterfall/cache/google_cache.hpp"

#include "rt/race.hpp"
#include "waterfall/cache/messages.hpp"
#include "waterfall/cache/wire.hpp"
#include "json/fault.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

namespace qvn::waterfall::attempt::google_cache {
namespace {

using namespace std::chrono_literals;

// How far ahead a renewal grant may move a cache's expiry.
constexpr double kRenewHorizonSeconds = 3600.0;
constexpr std::size_t kOperationIdMax = 256;
// Cache requests leave this much of the execution deadline to the attempt itself.
constexpr rt::Duration kRenewReserve = 2s;
constexpr rt::Duration kRenewLimit = 2s;
constexpr rt::Duration kMeasureReserve = 3s;
constexpr rt::Duration kMeasureLimit = 5s;
constexpr double kCreateLimitSeconds = 300.0;
// Renewal reports wait no longer than this.
constexpr rt::Duration kReportLimit = 2s;

// The inputs of one run, borrowed by its steps.
struct Run {
    rt::Instant deadline;
    const wire::DeploymentWire& rung;
    const std::string& request_id;
    const upstream::ProviderClient& client;
    const ControlPlaneCall& call;
    const Clocks& clocks;

    std::expected<void, errors::Failure> remaining() const { return ensure_remaining(deadline, clocks.monotonic()); }
    // The time left minus `reserve`, at most `limit`, never below zero.
    rt::Duration limit(rt::Instant now, rt::Duration reserve, rt::Duration most) const {
        return std::clamp(rt::remaining(deadline, now) - reserve, rt::Duration::zero(), most);
    }
};

Answer no_cache() { return std::optional<wire::DeploymentWire>(); }

Answer failed(errors::Failure failure) { return std::unexpected(std::move(failure)); }

// The report of a renewal; its reply and any failure are of no consequence.
asio::awaitable<void> report_renewal(const Run& run, const RenewGrant& grant, RenewOutcome outcome,
                                     std::optional<std::string> expire_time) {
    const auto now = run.clocks.monotonic();
    const auto deadline = std::min(run.deadline, rt::deadline_after(kReportLimit, now));
    auto argument = renew_argument(run.request_id, run.rung.deployment_id, grant.operation_id, outcome, expire_time);
    co_await callback(run.call, deadline, std::string(kRenewMethod), std::move(argument));
}

// The grant may be used: the cache is still one of this endpoint's, and the new expiry lies
// more than 5 s and at most an hour ahead and is the same instant in both its forms.
bool usable_grant(const RenewGrant& grant, std::string_view prefix, std::string_view resource_name, double now) {
    return valid_resource(prefix, resource_name) && now + kExpiryMarginSeconds < grant.expires_at &&
           grant.expires_at <= now + kRenewHorizonSeconds && expiry_epoch(grant.expire_time) == grant.expires_at;
}

asio::awaitable<Answer> use_ready(const Run& run, CacheEndpoint endpoint, Preparation::Ready ready) {
    if (auto left = run.remaining(); !left) co_return failed(std::move(left.error()));
    auto bound = bind_resource_prefix(std::move(endpoint), ready.resource_prefix);
    if (!bound) co_return failed(std::move(bound.error()));
    auto cached = overlay(run.rung, ready.payload, ready.resource_name, bound->resource_prefix, ready.expires_at,
                          run.clocks.wall());
    if (!cached || !ready.renew) co_return std::move(cached);
    const RenewGrant& grant = *ready.renew;
    if (!*cached) {
        // About to expire: nothing is asked of the provider.
        co_await report_renewal(run, grant, RenewOutcome::failed, std::nullopt);
        co_return no_cache();
    }

    const double now = run.clocks.wall();
    const auto monotonic = run.clocks.monotonic();
    const auto limit = run.limit(monotonic, kRenewReserve, kRenewLimit);
    Renewal renewal;
    if (usable_grant(grant, bound->resource_prefix, ready.resource_name, now) && limit > rt::Duration::zero()) {
        renewal = co_await renew_resource(run.client, *bound, run.rung, ready.resource_name, grant, ready.expires_at,
                                          rt::deadline_after(limit, monotonic), now);
    }
    co_await report_renewal(run, grant, renewal.outcome, renewal.expire_time);

    double expiry = ready.expires_at;
    if (renewal.outcome == RenewOutcome::renewed && renewal.expire_time) {
        if (auto renewed = expiry_epoch(*renewal.expire_time)) expiry = *renewed;
    }
    if (run.clocks.wall() + kExpiryMarginSeconds < expiry) co_return std::move(cached);
    co_return no_cache();
}

// Whether the creation is ruled out by measurement: never without `measure_tokens`; at once
// when the instructions failed, no time is left or the minimum is 0; else by the count.
asio::awaitable<bool> below_minimum(const Run& run, const Preparation::Create& create, bool instructions_ok) {
    if (!create.measure_tokens) co_return false;
    const auto monotonic = run.clocks.monotonic();
    const auto limit = run.limit(monotonic, kMeasureReserve, kMeasureLimit);
    if (!instructions_ok || limit == rt::Duration::zero() || create.minimum_tokens == 0) co_return true;
    auto count = co_await count_tokens(run.client, run.rung, create.payload, rt::deadline_after(limit, monotonic));
    co_return !count || *count < create.minimum_tokens;
}

asio::awaitable<std::optional<Created>> create_cache(const Run& run, const CacheEndpoint& endpoint,
                                                     const Preparation::Create& create,
                                                     std::optional<std::uint16_t>& status) {
    const double timeout = run.rung.timeout_seconds;
    if (!std::isfinite(timeout) || !(timeout > 0)) co_return std::nullopt;
    const auto monotonic = run.clocks.monotonic();
    const auto limit =
        std::min(rt::remaining(run.deadline, monotonic), rt::seconds_saturating(std::min(timeout, kCreateLimitSeconds)));
    if (limit == rt::Duration::zero()) co_return std::nullopt;
    co_return co_await google_cache::create(run.client, run.rung, endpoint, create.payload, create.expires_at, status,
                                            rt::deadline_after(limit, monotonic), run.clocks);
}

asio::awaitable<Answer> create_and_finish(const Run& run, CacheEndpoint endpoint, Preparation::Create create) {
    auto bound = bind_resource_prefix(std::move(endpoint), create.resource_prefix);
    if (!bound) co_return failed(std::move(bound.error()));
    if (create.operation_id.empty() || create.operation_id.size() > kOperationIdMax) co_return failed(internal());

    // From here on the control plane hears how the creation ended, whatever happens.
    const bool instructions_ok =
        valid_create(bound->url, create.url, create.payload, create.expires_at, run.clocks.wall());
    const bool ruled_out = co_await below_minimum(run, create, instructions_ok);
    std::optional<std::uint16_t> status;
    std::optional<Created> created;
    if (!ruled_out && instructions_ok) created = co_await create_cache(run, *bound, create, status);
    const FinishOutcome outcome = ruled_out ? FinishOutcome::not_created
                                  : created ? FinishOutcome::ready
                                            : FinishOutcome::unknown;

    auto argument = finish_argument(run.request_id, run.rung.deployment_id, create.operation_id, outcome, status,
                                    created ? &*created : nullptr);
    auto reply = co_await callback(run.call, run.deadline, std::string(kFinishMethod), std::move(argument));
    if (!reply) co_return failed(std::move(reply.error()));
    auto completion = read_completion(*reply);
    if (!completion) {
        json::write_refused_reply(kFinishMethod, json::fault_of(std::move(completion.error())));
        co_return failed(internal());
    }
    if (auto left = run.remaining(); !left) co_return failed(std::move(left.error()));

    auto* ready = std::get_if<Completion::Ready>(&completion->state);
    if (ready == nullptr) co_return no_cache();
    // The control plane cannot have a cache ready that this run did not create.
    if (!created) co_return failed(internal());
    auto cached = overlay(run.rung, std::move(ready->payload), created->name, bound->resource_prefix, ready->expires_at,
                          run.clocks.wall());
    if (cached && *cached && run.rung.automatic_cache) (*cached)->created_cache_token_count = created->total_tokens;
    co_return std::move(cached);
}

asio::awaitable<bridge::Answer> call_bridge(std::shared_ptr<bridge::Bridge> bridge, std::string method,
                                            std::string argument) {
    co_return co_await bridge->call(std::move(method), std::move(argument));
}

}  // namespace

asio::awaitable<std::expected<std::string, errors::Failure>> callback(const ControlPlaneCall& call, rt::Instant deadline,
                                                                      std::string method, std::string argument) {
    auto answer = co_await rt::with_deadline(call(std::move(method), std::move(argument)), deadline);
    // A public error from the host is not passed on: the accounting failure replaces it.
    if (!answer || !*answer) co_return std::unexpected(internal());
    co_return std::move(**answer);
}

bool may_apply(const wire::DeploymentWire& rung, bool suppressed) {
    return rung.explicit_cache && rung.dialect == kCacheDialect && !rung.upstream_body && !suppressed;
}

asio::awaitable<Answer> execute(rt::Instant deadline, const wire::DeploymentWire& rung, std::string request_id,
                                const upstream::ProviderClient& client, ControlPlaneCall call, bool suppressed,
                                Clocks clocks) {
    if (!may_apply(rung, suppressed)) co_return no_cache();
    auto endpoint = cache_endpoint(rung.url);
    if (!endpoint) co_return no_cache();

    const Run run{deadline, rung, request_id, client, call, clocks};
    if (auto left = run.remaining(); !left) co_return failed(std::move(left.error()));
    auto reply = co_await callback(call, deadline, std::string(kPrepareMethod),
                                   prepare_argument(request_id, rung.deployment_id));
    if (!reply) co_return failed(std::move(reply.error()));
    auto preparation = read_preparation(*reply);
    if (!preparation) {
        json::write_refused_reply(kPrepareMethod, json::fault_of(std::move(preparation.error())));
        co_return failed(internal());
    }

    if (auto* ready = std::get_if<Preparation::Ready>(&preparation->state)) {
        co_return co_await use_ready(run, std::move(*endpoint), std::move(*ready));
    }
    if (auto* create = std::get_if<Preparation::Create>(&preparation->state)) {
        co_return co_await create_and_finish(run, std::move(*endpoint), std::move(*create));
    }
    // "disabled" or "unavailable".
    if (auto left = run.remaining(); !left) co_return failed(std::move(left.error()));
    co_return no_cache();
}

asio::awaitable<Answer> prepare(rt::Instant deadline, const wire::DeploymentWire& rung, std::string request_id,
                                const upstream::ProviderClient& client, std::shared_ptr<bridge::Bridge> bridge,
                                bool suppressed, Clocks clocks) {
    // Not a coroutine lambda: each call hands the bridge over to a free coroutine by value.
    ControlPlaneCall call = [bridge = std::move(bridge)](std::string method, std::string argument) {
        return call_bridge(bridge, std::move(method), std::move(argument));
    };
    co_return co_await execute(deadline, rung, std::move(request_id), client, std::move(call), suppressed,
                               std::move(clocks));
}

}  // namespace qvn::waterfall::attempt::google_cache
