/*
 * Runs a request's attempts along its route until one succeeds or none may follow. Each turn asks
 * the control plane for a rung, binds the granted attempt to the guard, runs the caller's step on
 * it and, on failure, settles it before asking again. The failure and depth of one turn are
 * carried into the next start call, so settlement must come before the next start. A success
 * returns the rung's depth without settling the attempt here.
 */
#include "waterfall/single/ladder.hpp"

#include "admission/settlement.hpp"
#include "admission/start_response.hpp"
#include "bridge/metrics.hpp"
#include "failures/dialect.hpp"
#include "json/writer.hpp"
#include "waterfall/ladder/ladder.hpp"
#include "waterfall/ladder/retry_timing.hpp"
#include "waterfall/relay/collect.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qvn::waterfall::single {

namespace {

namespace asio = boost::asio;
using errors::Failure;
using errors::FailureClass;
using errors::PublicError;
using Won = std::expected<std::size_t, PublicError>;

// A rung time-out of this many seconds or more cannot be a duration of the wire contract.
constexpr double kTimeoutCeilingSeconds = 18'446'744'073'709'551'616.0;  // 2^64
// Shorter limits, zero and negative ones included, are raised to this value and not refused.
constexpr double kTimeoutFloorSeconds = 0.001;

Won generic_error() { return std::unexpected(PublicError::internal()); }

// Holds the state of one request's loop. The request and guard are kept by reference and must
// outlive run(). Limits of zero are raised to one, so a first attempt always fits the budget.
class Loop {
public:
    Loop(const LoopRequest& request, settlement::AttemptGuard& guard, AttemptStep step, MemberRules rules)
        : request_(request),
          guard_(guard),
          step_(std::move(step)),
          rules_(std::move(rules)),
          total_limit_(std::max<std::uint32_t>(request.maximum_total_attempts, 1)),
          same_rung_limit_(std::max<std::uint32_t>(request.maximum_same_deployment_attempts, 1)),
          counts_(request.route.size(), 0) {}

    asio::awaitable<Won> run() {
        for (;;) {
            // The control plane names the next rung.
            auto argument = start_argument();
            // An attempt granted after the client left closes the request through the guard,
            // since nothing here will bind it.
            auto calling = guard_.start_attempt(std::string(kStartAttemptMethod), std::move(argument));
            auto reply = co_await std::move(calling);
            // The client gets the call's own error, while the guard is closed with the contract
            // failure.
            if (!reply) {
                // The host raised or answered no text: it did not end the request itself.
                Failure breach = wire_contract_failure();
                co_await guard_.abandon(std::move(breach));
                co_return Won(std::unexpected(std::move(reply.error())));
            }
            auto start = read_start_response(*reply);
            if (!start) co_return co_await abandon_request();
            if (start->exhausted) co_return exhausted(std::move(*start));
            if (!start->attempt_id || !start->route_depth) co_return co_await abandon_request();
            const bool in_route = *start->route_depth < request_.route.size();
            // The attempt id is moved out exactly once on each path: here when the grant may still
            // be refused below, so that settling it names the right attempt, or after the checks
            // when no budget check applies.
            if (rules_.budget_check || !in_route) guard_.rebind(std::move(*start->attempt_id));
            // A reservation the loop cannot run is settled as the attempt it names.
            if (!in_route || (rules_.budget_check && !within_budget(static_cast<std::size_t>(*start->route_depth)))) {
                Failure breach = wire_contract_failure();
                co_await settle_failed(std::move(breach), true);
                co_return generic_error();
            }
            const auto depth = static_cast<std::size_t>(*start->route_depth);
            // An empty depth equals no rung, so the first attempt is not counted; only a grant on
            // the rung that failed just before is.
            if (current_depth_ == depth) metrics::METRICS.open_retries.fetch_add(1);
            if (!rules_.budget_check) guard_.rebind(std::move(*start->attempt_id));
            // Counted before the attempt runs, so one refused by the rung check or a passed
            // deadline uses up budget too.
            ++attempts_;
            ++counts_[depth];

            auto attempting = attempt(depth);
            auto result = co_await std::move(attempting);
            if (result) co_return Won(depth);

            // A failed attempt is settled: the control plane hears the failure as the rung
            // produced it (after the member's gate) in the next "start_attempt", settlement and
            // the client its boundary form.
            Failure produced = std::move(result.error());
            // The gate also learns whether the rung is used up: with a same-rung limit of 2, false
            // after its first attempt and true after its second.
            if (rules_.gate) produced = rules_.gate(std::move(produced), request_.route[depth], counts_[depth] >= same_rung_limit_);
            Failure shown = produced.boundary();
            // The answer decides both whether settlement finalizes the request and whether the
            // loop goes on. It is judged on the gated failure, so a gate that changes the flags
            // can change the outcome.
            const bool successor = successor::successor_possible(
                total_limit_, same_rung_limit_, request_.route, request_.deadline, attempts_, counts_[depth], depth,
                produced, false, rt::Clock::now());
            auto settling = settle_failed(shown, !successor);
            const bool accepted = co_await std::move(settling);
            // Without an accepted settlement no further attempt is asked for, even if a successor
            // was possible.
            if (!accepted) co_return generic_error();
            if (!successor) co_return Won(std::unexpected(relay::collection_public_error(produced, shown)));
            // Set together with the failure, so the next start call reports a depth and a failure
            // that belong to the same attempt.
            current_depth_ = depth;
            last_failure_ = std::move(produced);
        }
    }

private:
    std::string start_argument() const {
        encode::ObjectText o;
        o.string("request_id", request_.request_id);
        o.string("raw_key", request_.raw_key);
        // The number of attempts already begun: 0 in the first call, 1 after one failed attempt.
        o.unsigned_number("attempt_ordinal", attempts_);
        if (current_depth_) {
            o.unsigned_number("current_depth", static_cast<std::uint64_t>(*current_depth_));
        } else {
            o.null("current_depth");
        }
        o.value("failure", start_failure(last_failure_, rules_.failure_keys));
        return std::move(o).take();
    }

    Failure wire_contract_failure() const {
        const std::string_view message =
            rules_.wire_contract_message.empty() ? kWireContractMessage : rules_.wire_contract_message;
        return Failure::make(FailureClass::internal, std::string(message));
    }

    bool within_budget(std::size_t depth) const {
        // Asked before the counters are raised, hence the strict comparison: with a total limit of
        // 3, a grant after two attempts passes and one after three does not.
        return attempts_ < total_limit_ && counts_[depth] < same_rung_limit_;
    }

    // For replies that cannot be read or lack an attempt id or depth: there is no attempt to
    // settle, so the request itself is closed.
    asio::awaitable<Won> abandon_request() {
        Failure breach = wire_contract_failure();
        co_await guard_.abandon(std::move(breach));
        co_return generic_error();
    }

    // Every argument is a named value: g++ 12 frees a temporary built inside a co_await
    // expression twice.
    asio::awaitable<bool> settle_failed(Failure failure, bool finalize) {
        // A failed attempt is reported with no tool names and no usage. The result tells whether
        // the guard's settlement was accepted.
        std::string outcome(settlement::kOutcomeFailed);
        std::vector<std::string> tool_names;
        std::optional<events::Usage> usage;
        std::optional<Failure> reported = std::move(failure);
        co_return co_await guard_.settle(std::move(outcome), std::move(tool_names), std::move(usage),
                                         std::move(reported), finalize);
    }

    // The control plane ended the request: its failure, else the last attempt's, else none left.
    Won exhausted(StartResponse reply) {
        // Comes first, because the request is already ended and the guard must not end it again.
        guard_.disarm_finalized();
        Failure produced = reply.failure      ? std::move(*reply.failure)
                           : last_failure_    ? *last_failure_
                                              : exhaustion_failure();
        const Failure shown = produced.boundary();
        auto error = relay::collection_public_error(produced, shown);
        // Taken from this reply, as the failure may stem from an earlier attempt.
        error.known_unbilled = reply.known_unbilled;
        return std::unexpected(std::move(error));
    }

    // The attempt's time-out is checked before anything is sent; a request whose deadline has
    // passed dials nothing.
    asio::awaitable<std::expected<void, Failure>> attempt(std::size_t depth) {
        const wire::DeploymentWire& rung = request_.route[depth];
        // A refusal here is returned like a failure of the step, so run() gates, settles and
        // reports it the same way.
        if (rules_.check_rung) {
            auto checked = rules_.check_rung(rung);
            if (!checked) co_return std::unexpected(std::move(checked.error()));
        }
        const double limit = rung.timeout_seconds;
        // The finite test is needed for NaN, which would come through the maximum unchanged and
        // compare as below the ceiling.
        if (!std::isfinite(limit) || std::max(limit, kTimeoutFloorSeconds) >= kTimeoutCeilingSeconds) {
            co_return std::unexpected(wire_contract_failure());
        }
        const auto now = rt::Clock::now();
        if (now >= request_.deadline) {
            co_return std::unexpected(rules_.late_start ? *rules_.late_start : Failure::execution_deadline());
        }
        // The same `now` serves the deadline test and this subtraction, so the time left is above
        // zero. A rung limit of 30 s with 12 s left gives 12 s.
        const auto timeout =
            std::min(rt::remaining(request_.deadline, now), rt::seconds_saturating(std::max(limit, kTimeoutFloorSeconds)));
        co_return co_await step_(rung, depth, timeout);
    }

    const LoopRequest& request_;
    settlement::AttemptGuard& guard_;
    AttemptStep step_;
    const MemberRules rules_;
    const std::uint32_t total_limit_;
    const std::uint32_t same_rung_limit_;
    // Attempts begun on each rung, indexed by route depth; a depth must be checked against the
    // route before it is used here.
    std::vector<std::uint32_t> counts_;
    std::uint32_t attempts_ = 0;
    // The rung of the last settled failure, not of the attempt under way; empty until one has
    // failed and a successor is possible.
    std::optional<std::size_t> current_depth_;
    std::optional<Failure> last_failure_;
};

}  // namespace

upstream::OpenRequest json_request(const wire::DeploymentWire& rung) {
    // The rung is const and keeps its fields, so a later attempt on it can build the same request
    // again.
    upstream::OpenRequest request{.url = rung.url,
                                  .headers = rung.headers,
                                  .idempotency_key = rung.idempotency_key,
                                  .payload = rung.upstream_payload,
                                  .raw_body = std::nullopt,
                                  .dialect = dialects::Dialect::openai_compatible};
    return request;
}

asio::awaitable<Won> run_attempts(const LoopRequest& request, settlement::AttemptGuard& guard, AttemptStep step,
                                  MemberRules rules) {
    // The loop lives in this coroutine's frame and is awaited here, because run() uses its members
    // after each suspension. The caller must keep `request` and `guard` alive until the result
    // arrives.
    Loop loop(request, guard, std::move(step), std::move(rules));
    co_return co_await loop.run();
}

}  // namespace qvn::waterfall::single
