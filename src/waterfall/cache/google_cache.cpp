#include "waterfall/cache/google_cache.hpp"

#include "admission/settlement.hpp"
#include "rt/oneshot.hpp"
#include "rt/race.hpp"
#include "rt/spawner.hpp"
#include "waterfall/cache/messages.hpp"
#include "waterfall/cache/wire.hpp"
#include "json/fault.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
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
// The request waits no longer than this for a renewal report to be taken (the report goes on).
constexpr rt::Duration kReportLimit = 2s;

// What one run and the tasks it leaves behind share. The rung keeps only what the provider
// requests and the reports read (deployment id, URL, headers, time-out), never its payload.
struct Run {
    rt::Instant deadline;
    wire::DeploymentWire rung;
    std::string request_id;
    Services services;
    Clocks clocks;
    rt::Spawner spawner;

    std::expected<void, errors::Failure> remaining() const { return ensure_remaining(deadline, clocks.monotonic()); }
    // The server stops: what its tasks have not sent yet they no longer send, and a provider
    // request under way is given up, so that its report is delivered while the bridge runs.
    bool stopping() const { return services.in_flight && services.in_flight->stop_requested(); }
    // The time left minus `reserve`, at most `limit`, never below zero.
    rt::Duration limit(rt::Instant now, rt::Duration reserve, rt::Duration most) const {
        return std::clamp(rt::remaining(deadline, now) - reserve, rt::Duration::zero(), most);
    }
};

wire::DeploymentWire request_parts(const wire::DeploymentWire& rung) {
    wire::DeploymentWire parts;
    parts.deployment_id = rung.deployment_id;
    parts.url = rung.url;
    parts.headers = rung.headers;
    parts.timeout_seconds = rung.timeout_seconds;
    return parts;
}

Answer no_cache() { return std::optional<wire::DeploymentWire>(); }

Answer failed(errors::Failure failure) { return std::unexpected(std::move(failure)); }

bool valid_operation_id(std::string_view operation_id) {
    return !operation_id.empty() && operation_id.size() <= kOperationIdMax;
}

// A provider request of a cache task, raced against the server's stop: its result, or nothing
// when the stop came first (the request is then dropped, which aborts its transfer: no socket of
// it outlives the stop, and its report says the outcome is unknown). The stop goes first in the
// race: a request ends without error when it is cancelled, which would otherwise win.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(const Run& run, asio::awaitable<T> request) {
    if (!run.services.in_flight) co_return co_await std::move(request);
    auto raced = co_await rt::race(run.services.in_flight->stop_requested_wait(), std::move(request));
    if (raced.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(raced));
}

// A report the control plane is owed, carried by the task that sends it. Given up (counted and
// written as a lost settlement is) when that task ends without sending it: refused or destroyed
// with its runtime. A parameter of the task, so that a task destroyed unstarted gives it up too.
class OwedReport {
public:
    OwedReport(std::string_view method, std::string argument) : method_(method), argument_(std::move(argument)) {}
    OwedReport(OwedReport&& other) noexcept
        : method_(other.method_), argument_(std::move(other.argument_)), owed_(std::exchange(other.owed_, false)) {}
    OwedReport& operator=(OwedReport&&) = delete;
    OwedReport(const OwedReport&) = delete;
    OwedReport& operator=(const OwedReport&) = delete;
    ~OwedReport() {
        if (owed_) settlement::give_up(method_, argument_);
    }

    // What happened at the provider is now known.
    void revise(std::string argument) { argument_ = std::move(argument); }
    // Sends it, tried as a settlement is (a give-up is written by the delivery); the reply of the
    // try the host took.
    asio::awaitable<std::optional<std::string>> deliver(std::shared_ptr<bridge::Bridge> bridge) {
        auto reply = co_await settlement::deliver_for_reply(std::move(bridge), std::string(method_), argument_);
        owed_ = false;
        co_return reply;
    }

private:
    std::string_view method_;  // one of the method constants
    std::string argument_;
    bool owed_ = true;
};

asio::awaitable<void> deliver_report(std::shared_ptr<bridge::Bridge> bridge, OwedReport owed) {
    co_await owed.deliver(std::move(bridge));
}

// The bridge is taken on the runtime, never on the bridge thread whose orphan started the task
// (releasing the last share there would join that very thread).
asio::awaitable<void> deliver_orphaned(std::weak_ptr<bridge::Bridge> weak, OwedReport owed) {
    auto bridge = weak.lock();
    if (!bridge) co_return;  // the server is gone: the report is given up
    co_await owed.deliver(std::move(bridge));
}

// The report a preparation owes when no provider request is made for it: "unknown" for a
// creation whose prefix and operation id pass, "failed" for a renewal grant of a ready cache
// whose prefix, name, payload and expiry pass; nothing for the rest (which send no report).
std::optional<OwedReport> owed_without_request(const Preparation& preparation, const CacheEndpoint& endpoint,
                                               std::string_view request_id, std::string_view deployment_id) {
    if (const auto* create = std::get_if<Preparation::Create>(&preparation.state)) {
        if (!bind_resource_prefix(endpoint, create->resource_prefix) || !valid_operation_id(create->operation_id)) {
            return std::nullopt;
        }
        return OwedReport(kFinishMethod, finish_argument(request_id, deployment_id, create->operation_id,
                                                         FinishOutcome::unknown, std::nullopt, nullptr));
    }
    const auto* ready = std::get_if<Preparation::Ready>(&preparation.state);
    if (ready == nullptr || !ready->renew) return std::nullopt;
    auto bound = bind_resource_prefix(endpoint, ready->resource_prefix);
    if (!bound || !overlay_trusted(ready->payload, ready->resource_name, bound->resource_prefix, ready->expires_at)) {
        return std::nullopt;
    }
    return OwedReport(kRenewMethod, renew_argument(request_id, deployment_id, ready->renew->operation_id,
                                                   RenewOutcome::failed, std::nullopt));
}

// What closes a preparation whose request stopped waiting once the host had the call: its
// owed report, in a counted task. Runs on a bridge thread (or the caller's as it goes away), so
// it holds the bridge weakly and only starts the task. The call counts in `in_flight` for as
// long as this may still run (the task it starts is counted before this count goes), so that a
// shutdown does not end the bridge while the host still answers a preparation that owes a report.
bridge::Orphan orphaned_preparation(const Run& run, CacheEndpoint endpoint) {
    return [spawner = run.spawner, weak = std::weak_ptr<bridge::Bridge>(run.services.bridge),
            in_flight = run.services.in_flight, request_id = run.request_id,
            deployment_id = run.rung.deployment_id, endpoint = std::move(endpoint),
            counted = std::make_shared<const rt::TaskCounter::Guard>(run.services.in_flight)](bridge::Answer answer) {
        (void)counted;
        if (!answer) return;
        try {
            auto preparation = read_preparation(*answer);
            if (!preparation) return;
            auto owed = owed_without_request(*preparation, endpoint, request_id, deployment_id);
            // Refused (runtime stopped): the task is destroyed unstarted and gives the report up.
            if (owed) spawner.spawn(in_flight, deliver_orphaned(weak, std::move(*owed)));
        } catch (...) {
            // Out of memory: nothing more can be done for that answer.
        }
    };
}

// --- renewal ----------------------------------------------------------------------------

// The grant may be used: the cache is still one of this endpoint's, and the new expiry lies
// more than 5 s and at most an hour ahead and is the same instant in both its forms.
bool usable_grant(const RenewGrant& grant, std::string_view prefix, std::string_view resource_name, double now) {
    return valid_resource(prefix, resource_name) && now + kExpiryMarginSeconds < grant.expires_at &&
           grant.expires_at <= now + kRenewHorizonSeconds && expiry_epoch(grant.expire_time) == grant.expires_at;
}

struct RenewJob {
    CacheEndpoint endpoint;  // bound
    std::string resource_name;
    RenewGrant grant;
    double ready_expires_at = 0;
    double now = 0;
    // The PATCH's deadline; none: no PATCH is sent and the outcome is "failed".
    std::optional<rt::Instant> patch_deadline;
};

// The PATCH (when due, and while its request still waits and the server runs), then its report.
// The request hears the outcome as soon as it is known, and that the report was taken once it was.
asio::awaitable<void> renew_and_report(std::shared_ptr<const Run> run, RenewJob job, OwedReport owed,
                                       rt::oneshot::Sender<Renewal> outcome, rt::oneshot::Sender<bool> reported) {
    Renewal renewal;
    if (job.patch_deadline && !outcome.is_closed() && !run->stopping()) {
        auto renewed = co_await unless_stopped(
            *run, renew_resource(*run->services.client, job.endpoint, run->rung, job.resource_name, job.grant,
                                 job.ready_expires_at, *job.patch_deadline, job.now));
        // Stopped with the PATCH under way: whether it took is not known.
        renewal = renewed ? std::move(*renewed) : Renewal{RenewOutcome::unknown, std::nullopt};
        owed.revise(renew_argument(run->request_id, run->rung.deployment_id, job.grant.operation_id, renewal.outcome,
                                   renewal.expire_time));
    }
    outcome.send(renewal);
    auto reply = co_await owed.deliver(run->services.bridge);
    reported.send(reply.has_value());
}

asio::awaitable<Answer> use_ready(std::shared_ptr<const Run> run, const wire::DeploymentWire& rung,
                                  CacheEndpoint endpoint, Preparation::Ready ready) {
    if (auto left = run->remaining(); !left) {
        // The grant is still answered: what the host hears does not hang on the deadline.
        Preparation preparation{std::move(ready)};
        if (auto owed = owed_without_request(preparation, endpoint, run->request_id, run->rung.deployment_id)) {
            run->spawner.spawn(run->services.in_flight, deliver_report(run->services.bridge, std::move(*owed)));
        }
        co_return failed(std::move(left.error()));
    }
    auto bound = bind_resource_prefix(std::move(endpoint), ready.resource_prefix);
    if (!bound) co_return failed(std::move(bound.error()));
    auto cached = overlay(rung, ready.payload, ready.resource_name, bound->resource_prefix, ready.expires_at,
                          run->clocks.wall());
    if (!cached || !ready.renew) co_return std::move(cached);

    RenewJob job{*bound, ready.resource_name, *ready.renew, ready.expires_at, run->clocks.wall(), std::nullopt};
    if (*cached) {
        const auto monotonic = run->clocks.monotonic();
        const auto limit = run->limit(monotonic, kRenewReserve, kRenewLimit);
        if (usable_grant(job.grant, bound->resource_prefix, ready.resource_name, job.now) &&
            limit > rt::Duration::zero()) {
            job.patch_deadline = rt::deadline_after(limit, monotonic);
        }
    }
    // Without a PATCH (the cache about to expire, the grant or the time unusable) it is "failed".
    OwedReport owed(kRenewMethod, renew_argument(run->request_id, run->rung.deployment_id, job.grant.operation_id,
                                                 RenewOutcome::failed, std::nullopt));
    auto [outcome_sender, outcome] = rt::oneshot::make<Renewal>();
    auto [reported_sender, reported] = rt::oneshot::make<bool>();
    // Refused (runtime stopped): the task is destroyed unstarted, gives the report up and sends
    // nothing, so the cache counts as not renewed.
    run->spawner.spawn(run->services.in_flight, renew_and_report(run, std::move(job), std::move(owed),
                                                                 std::move(outcome_sender), std::move(reported_sender)));
    if (!*cached) {
        co_await rt::with_deadline(
            reported.receive(), std::min(run->deadline, rt::deadline_after(kReportLimit, run->clocks.monotonic())));
        co_return no_cache();
    }

    auto renewal = co_await rt::with_deadline(outcome.receive(), run->deadline);
    co_await rt::with_deadline(reported.receive(),
                               std::min(run->deadline, rt::deadline_after(kReportLimit, run->clocks.monotonic())));
    double expiry = ready.expires_at;
    if (renewal && *renewal && (*renewal)->outcome == RenewOutcome::renewed && (*renewal)->expire_time) {
        if (auto renewed = expiry_epoch(*(*renewal)->expire_time)) expiry = *renewed;
    }
    if (run->clocks.wall() + kExpiryMarginSeconds < expiry) co_return std::move(cached);
    co_return no_cache();
}

// --- creation ---------------------------------------------------------------------------

// What the creation task hands its request: the cache created, and the control plane's reply to
// the report (none when no try was taken).
struct Finished {
    std::optional<Created> created;
    std::optional<std::string> reply;
};

// Whether the creation is ruled out by measurement: never without `measure_tokens`; at once
// when the instructions failed, no time is left or the minimum is 0; else by the count, which
// is not asked for once the request has gone or the server stops (then nothing rules the
// creation out, and nothing is created either).
asio::awaitable<bool> below_minimum(const Run& run, const Preparation::Create& create, bool instructions_ok,
                                    const rt::oneshot::Sender<Finished>& requester) {
    if (!create.measure_tokens) co_return false;
    const auto monotonic = run.clocks.monotonic();
    const auto limit = run.limit(monotonic, kMeasureReserve, kMeasureLimit);
    if (!instructions_ok || limit == rt::Duration::zero() || create.minimum_tokens == 0) co_return true;
    if (requester.is_closed() || run.stopping()) co_return false;
    auto count = co_await unless_stopped(
        run, count_tokens(*run.services.client, run.rung, create.payload, rt::deadline_after(limit, monotonic)));
    if (!count) co_return false;  // stopped while counting
    co_return !*count || **count < create.minimum_tokens;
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
    // Stopped with the POST under way: not known to exist (with the status of a head that came).
    auto created = co_await unless_stopped(
        run, google_cache::create(*run.services.client, run.rung, endpoint, create.payload, create.expires_at, status,
                                  rt::deadline_after(limit, monotonic), run.clocks));
    if (!created) co_return std::nullopt;
    co_return std::move(*created);
}

// Measures, creates (while the request still waits and the server runs) and reports, whatever
// becomes of the request.
asio::awaitable<void> create_and_report(std::shared_ptr<const Run> run, CacheEndpoint endpoint,
                                        Preparation::Create create, bool instructions_ok, OwedReport owed,
                                        rt::oneshot::Sender<Finished> requester) {
    const bool ruled_out = co_await below_minimum(*run, create, instructions_ok, requester);
    std::optional<std::uint16_t> status;
    std::optional<Created> created;
    if (!ruled_out && instructions_ok && !requester.is_closed() && !run->stopping()) {
        created = co_await create_cache(*run, endpoint, create, status);
    }
    const FinishOutcome outcome = ruled_out ? FinishOutcome::not_created
                                  : created ? FinishOutcome::ready
                                            : FinishOutcome::unknown;
    owed.revise(finish_argument(run->request_id, run->rung.deployment_id, create.operation_id, outcome, status,
                                created ? &*created : nullptr));
    auto reply = co_await owed.deliver(run->services.bridge);
    requester.send(Finished{std::move(created), std::move(reply)});
}

asio::awaitable<Answer> create_and_finish(std::shared_ptr<const Run> run, const wire::DeploymentWire& rung,
                                          CacheEndpoint endpoint, Preparation::Create create) {
    auto bound = bind_resource_prefix(std::move(endpoint), create.resource_prefix);
    if (!bound) co_return failed(std::move(bound.error()));
    if (!valid_operation_id(create.operation_id)) co_return failed(internal());

    // From here on the control plane hears how the creation ended, whatever happens.
    const bool instructions_ok =
        valid_create(bound->url, create.url, create.payload, create.expires_at, run->clocks.wall());
    OwedReport owed(kFinishMethod, finish_argument(run->request_id, run->rung.deployment_id, create.operation_id,
                                                   FinishOutcome::unknown, std::nullopt, nullptr));
    auto [requester, finished] = rt::oneshot::make<Finished>();
    const std::string prefix = bound->resource_prefix;
    // Refused (runtime stopped): the task is destroyed unstarted, gives the report up and sends
    // nothing, which the wait below takes for a failed report.
    run->spawner.spawn(run->services.in_flight, create_and_report(run, std::move(*bound), std::move(create),
                                                                  instructions_ok, std::move(owed),
                                                                  std::move(requester)));
    auto received = co_await rt::with_deadline(finished.receive(), run->deadline);
    if (!received || !*received || !(*received)->reply) co_return failed(internal());
    Finished& result = **received;

    auto completion = read_completion(*result.reply);
    if (!completion) {
        json::write_refused_reply(kFinishMethod, json::fault_of(std::move(completion.error())));
        co_return failed(internal());
    }
    if (auto left = run->remaining(); !left) co_return failed(std::move(left.error()));

    auto* ready = std::get_if<Completion::Ready>(&completion->state);
    if (ready == nullptr) co_return no_cache();
    // The control plane cannot have a cache ready that this run did not create.
    if (!result.created) co_return failed(internal());
    auto cached = overlay(rung, std::move(ready->payload), result.created->name, prefix, ready->expires_at,
                          run->clocks.wall());
    if (cached && *cached && rung.automatic_cache) (*cached)->created_cache_token_count = result.created->total_tokens;
    co_return std::move(cached);
}

}  // namespace

asio::awaitable<std::expected<std::string, errors::Failure>> callback(bridge::Bridge& bridge, rt::Instant deadline,
                                                                      std::string method, std::string argument,
                                                                      bridge::Orphan orphan) {
    auto answer =
        co_await rt::with_deadline(bridge.call(std::move(method), std::move(argument), std::move(orphan)), deadline);
    // A public error from the host is not passed on: the accounting failure replaces it.
    if (!answer || !*answer) co_return std::unexpected(internal());
    co_return std::move(**answer);
}

bool may_apply(const wire::DeploymentWire& rung, bool suppressed) {
    return rung.explicit_cache && rung.dialect == kCacheDialect && !rung.upstream_body && !suppressed;
}

asio::awaitable<Answer> execute(rt::Instant deadline, const wire::DeploymentWire& rung, std::string request_id,
                                Services services, bool suppressed, Clocks clocks) {
    if (!may_apply(rung, suppressed)) co_return no_cache();
    auto endpoint = cache_endpoint(rung.url);
    if (!endpoint) co_return no_cache();
    if (!services.client || !services.bridge) co_return failed(internal());

    // Awaited on its own: a co_await inside the braces below miscompiles with g++ 12.
    auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<const Run>(Run{deadline, request_parts(rung), std::move(request_id),
                                               std::move(services), std::move(clocks), rt::Spawner(executor)});
    if (auto left = run->remaining(); !left) co_return failed(std::move(left.error()));
    auto reply = co_await callback(*run->services.bridge, deadline, std::string(kPrepareMethod),
                                   prepare_argument(run->request_id, rung.deployment_id),
                                   orphaned_preparation(*run, *endpoint));
    if (!reply) co_return failed(std::move(reply.error()));
    auto preparation = read_preparation(*reply);
    if (!preparation) {
        json::write_refused_reply(kPrepareMethod, json::fault_of(std::move(preparation.error())));
        co_return failed(internal());
    }

    if (auto* ready = std::get_if<Preparation::Ready>(&preparation->state)) {
        co_return co_await use_ready(std::move(run), rung, std::move(*endpoint), std::move(*ready));
    }
    if (auto* create = std::get_if<Preparation::Create>(&preparation->state)) {
        co_return co_await create_and_finish(std::move(run), rung, std::move(*endpoint), std::move(*create));
    }
    // "disabled" or "unavailable".
    if (auto left = run->remaining(); !left) co_return failed(std::move(left.error()));
    co_return no_cache();
}

}  // namespace qvn::waterfall::attempt::google_cache
