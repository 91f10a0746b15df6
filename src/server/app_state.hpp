// The state every route handler receives by cheap clone: shared parts by reference,
// durations and flags by value; built once by server::run.
#pragma once
#include "bridge/bridge.hpp"
#include "server/incoming.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
#include "upstream/provider_client.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qvn::server {

struct AppState {
    bool public_upstreams_only = false;
    std::shared_ptr<bridge::Bridge> bridge;
    // The one provider client of the server (its egress policy follows public_upstreams_only).
    std::shared_ptr<const upstream::ProviderClient> provider;
    std::shared_ptr<rt::Semaphore> admission;
    // Request-body bytes held in memory across the process, one permit a byte.
    std::shared_ptr<rt::Semaphore> body_memory;
    // Work that outlives its handler: stream tasks and detached settlement deliveries.
    std::shared_ptr<rt::TaskCounter> in_flight;
    // Bumped at the entry of every model-serving handler and of the fallback; never lowered.
    std::shared_ptr<std::atomic<std::uint64_t>> activity;
    // Peers whose x-real-ip / x-forwarded-for are believed.
    std::shared_ptr<const incoming::TrustedNetworks> trusted_proxies;
    rt::BlockingPool* blocking = nullptr;  // the runtime's pool, alive as long as the runtime
    rt::Duration request_timeout{};
    rt::Duration time_to_first_byte{};
    double time_to_first_byte_per_million_input_tokens = 0;
    rt::Duration time_to_first_token{};
    std::optional<rt::Duration> pre_first_byte_budget;
};

// The earlier of the deadline and the request start plus the budget; absent without a budget.
std::optional<rt::Instant> pre_first_byte_deadline(const AppState& state, rt::Instant deadline);

}  // namespace qvn::server
