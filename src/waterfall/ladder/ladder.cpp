/*
 * Makes upstream attempts for one request, one after another, until there is an answer or an error
 * to give the client. acquire_attempt checks the admission's limits once, then Ladder repeats
 * round(), which reserves an attempt through the guard, vets the reservation, dials and passes the
 * outcome to a handler; an empty Step asks for another round. Handlers steer the next reservation
 * through shared state: the current depth, the pending failure and flags that start_argument
 * writes out and round() then lowers. A failed attempt is settled before the next is reserved, and
 * that settlement says whether it was the request's last.
 */
#include "waterfall/ladder/ladder.hpp"

#include "admission/admission.hpp"
#include "admission/settlement.hpp"
#include "admission/start_response.hpp"
#include "bridge/metrics.hpp"
#include "json/fault.hpp"
#include "json/writer.hpp"
#include "waterfall/ladder/attempt.hpp"
#include "waterfall/ladder/fallback_rules.hpp"
#include "waterfall/ladder/output_guardrails.hpp"
#include "waterfall/relay/collect.hpp"
#include "waterfall/ladder/retry_timing.hpp"
#include "waterfall/ladder/search_round.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::waterfall {

namespace {

namespace asio = boost::asio;
using errors::Failure;
using errors::FailureClass;
using errors::PublicError;

// The messages in retry_contract_fault spell these ranges out as text, so a changed ceiling needs
// its message changed too.
constexpr std::uint32_t kTotalAttemptsCeiling = 8;
constexpr std::uint32_t kSameDeploymentCeiling = 4;
constexpr std::uint32_t kPhysicalCapCeiling = 4;
constexpr std::uint64_t kBaseDelayCeilingMs = 10'000;
constexpr std::uint64_t kMaxDelayCeilingMs = 60'000;
constexpr double kMultiplierFloor = 1.0;
constexpr double kMultiplierCeiling = 4.0;

// What a refused start_attempt reply got wrong, as its diagnostic line says.
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kBeyondRoute = "beyond the admission's route";
constexpr std::string_view kFailoverOnlyRung = "names a failover-only rung outside its rules";
constexpr std::string_view kBeyondBudget = "reserves an attempt beyond the request's attempt budget";

// Where the admission's retry limits leave the ranges the ladder is built for; nothing when
// they hold.
std::optional<json::Fault> retry_contract_fault(const AttemptContext& context) {
    // Zero is refused because budget_left would then fail for the very first reservation.
    if (context.maximum_total_attempts < 1 || context.maximum_total_attempts > kTotalAttemptsCeiling)
        return json::fault_at("maximum_total_attempts", "out of range: expected 1 to 8");
    if (context.maximum_same_deployment_attempts < 1 ||
        context.maximum_same_deployment_attempts > kSameDeploymentCeiling)
        return json::fault_at("maximum_same_deployment_attempts", "out of range: expected 1 to 4");
    // An absent cap means no limit per rung, while a cap of 0 is a fault and not another way to
    // say unlimited.
    if (context.physical_route_cap &&
        (*context.physical_route_cap < 1 || *context.physical_route_cap > kPhysicalCapCeiling))
        return json::fault_at("physical_route_cap", "out of range: expected 1 to 4");
    // Only an exponential backoff has ranges to check here; any other setting, or none, passes.
    if (context.backoff && context.backoff->exponential) {
        const auto& e = *context.backoff->exponential;
        if (e.base_delay_ms < 1 || e.base_delay_ms > kBaseDelayCeilingMs)
            return json::fault_at("backoff.base_delay_ms", "out of range: expected 1 to 10000");
        // NaN compares false with both bounds and would slip through the range tests, hence the
        // isfinite test.
        if (!std::isfinite(e.multiplier) || e.multiplier < kMultiplierFloor || e.multiplier > kMultiplierCeiling)
            return json::fault_at("backoff.multiplier", "out of range: expected 1 to 4");
        // Together with the base check this gives 1 <= base <= max <= 60000: a base of 500 with a
        // maximum of 400 is refused although each is within its own ceiling.
        if (e.base_delay_ms > e.max_delay_ms || e.max_delay_ms > kMaxDelayCeilingMs)
            return json::fault_at("backoff.max_delay_ms", "out of range: expected base_delay_ms to 60000");
    }
    return std::nullopt;
}

Failure internal_failure(std::string_view message) {
    return Failure::make(FailureClass::internal, std::string(message));
}

// The client learns nothing of the cause from this error; where the ladder knows one, it goes into
// the settlement, the abandonment or the diagnostic line.
LadderResult generic_error() { return std::unexpected(PublicError::internal()); }

// What the ladder keeps of one rung across its attempts.
struct Rung {
    // Search and repair rounds leave this count alone, so they do not use up the rung's ordinary
    // retries.
    std::uint32_t same_deployment_attempts = 0;
    // Counts every dial on the rung, search and repair rounds included, against
    // physical_route_cap.
    std::uint32_t physical_attempts = 0;
    std::uint32_t redials = 0;
    // Handed to the runner by reference, so what an attempt leaves here reaches the later attempts
    // on this rung until a granted search round clears it.
    std::optional<boost::json::value> repaired_payload;
    // Once a search round sets it, later attempts on this rung dial with it; the retry and
    // failover decisions still read the route's own wire.
    std::optional<wire::DeploymentWire> override_wire;
};

class Ladder {
public:
    // Both references must outlive the ladder. rungs_ gets one entry for each rung of the route,
    // so a depth below route.size() indexes either.
    Ladder(const AttemptContext& context, settlement::AttemptGuard& guard, AttemptRunner runner)
        : context_(context), guard_(guard), runner_(std::move(runner)), rungs_(context.route.size()) {
        // Without tool search the limit is 0, and the first search asked for is refused because 0
        // >= 0.
        round_limit_ = context.tool_search ? context.tool_search->max_rounds : 0;
    }

    // Ends because each round that returns nothing has raised attempts_: with a limit of 3, the
    // fourth round at the latest finds the request exhausted, refused or out of time.
    asio::awaitable<LadderResult> run() {
        for (;;) {
            auto ended = co_await round();
            if (ended) co_return std::move(*ended);
        }
    }

private:
    using Step = std::optional<LadderResult>;  // nothing: go on with the next round

    // acquire_attempt has already refused larger values; the clamp keeps the loop bounded by this
    // class alone.
    std::uint32_t total_limit() const { return std::min(context_.maximum_total_attempts, kTotalAttemptsCeiling); }
    bool physical_budget_left(std::size_t depth) const {
        return !context_.physical_route_cap ||
               rungs_[depth].physical_attempts < std::min(*context_.physical_route_cap, kPhysicalCapCeiling);
    }
    // Asks whether one more dial fits: with a limit of 3 it holds at attempts_ 2 and fails at 3.
    // round() asks before counting its attempt, the handlers after.
    bool budget_left(std::size_t depth) const { return attempts_ < total_limit() && physical_budget_left(depth); }

    request_policy::Timing timing() const {
        request_policy::Timing t;
        t.request_deadline = context_.request_deadline;
        t.pre_first_byte_deadline = context_.pre_first_byte_deadline;
        t.first_byte_timeout = context_.first_byte_timeout;
        t.first_byte_seconds_per_million_input_tokens = context_.first_byte_seconds_per_million_input_tokens;
        t.estimated_input_tokens = context_.estimated_input_tokens;
        t.request_id = context_.request_id;
        t.backoff = context_.backoff;
        t.throttle_redial = context_.throttle_redial;
        return t;
    }

    // Reads the flags that round() lowers, so it must run before they are cleared.
    std::string start_argument() const {
        encode::ObjectText o;
        o.string("request_id", context_.request_id);
        o.string("raw_key", context_.raw_key);
        // The number of attempts already dialled, so the first reservation sends 0 and the one
        // after two dials sends 2.
        o.unsigned_number("attempt_ordinal", attempts_);
        if (current_depth_) {
            o.unsigned_number("current_depth", static_cast<std::uint64_t>(*current_depth_));
        } else {
            o.null("current_depth");
        }
        o.boolean("throttle_backoff", throttle_backoff_);
        o.boolean("tool_search_round", tool_search_round_);
        o.boolean("reasoning_repair", reasoning_repair_);
        o.value("failure", start_failure(pending_failure_, StartFailureKeys::ladder));
        return std::move(o).take();
    }

    // The final failure's Retry-After is at least the longest a throttled attempt asked for.
    void merge_retry_after(Failure& failure) const {
        // Covers all throttled attempts, not just the last: 30 seconds from the first rung and 5
        // from the final one give 30. A final failure of another class is left as it is.
        if (failure.failure_class != FailureClass::throttled || !highest_retry_after_) return;
        failure.retry_after_seconds = std::max(failure.retry_after_seconds.value_or(0), *highest_retry_after_);
    }

    // For failures met while no new attempt is bound to the guard; once round() has rebound it,
    // refuse_reserved is used instead.
    asio::awaitable<LadderResult> abandon_with(std::string_view message) {
        co_await guard_.abandon(internal_failure(message));
        co_return generic_error();
    }

    // `finalize` marks the settlement as the request's last. Where the ladder could still go on or
    // has an answer to give, a false result must end the request with the generic error.
    asio::awaitable<bool> settle_failed(std::vector<std::string> tool_names, std::optional<events::Usage> usage,
                                        Failure failure, bool finalize) {
        std::string outcome(settlement::kOutcomeFailed);
        std::optional<Failure> reported = std::move(failure);
        co_return co_await guard_.settle(std::move(outcome), std::move(tool_names), std::move(usage),
                                         std::move(reported), finalize);
    }

    // A reserved attempt the ladder refuses: settled as the request's last, then the generic 500.
    asio::awaitable<LadderResult> refuse_reserved(std::string_view message) {
        // The result is not looked at, since the client gets the same error either way.
        co_await settle_failed({}, std::nullopt, internal_failure(message), true);
        co_return generic_error();
    }

    // A reserved attempt the request's deadline left no time for: settled as the request's last,
    // never dialled, and the request ends with the gateway's own deadline failure.
    asio::awaitable<LadderResult> expire_reserved() {
        Failure failure = Failure::execution_deadline();
        // Built first, because the failure is moved into the settlement on the next line.
        auto error = relay::collection_public_error(failure.boundary());
        co_await settle_failed({}, std::nullopt, std::move(failure), true);
        co_return LadderResult(std::unexpected(std::move(error)));
    }

    // Sleeps only on the context's clock, so that tests can move time themselves.
    asio::awaitable<void> sleep_for(rt::Duration delay) {
        // A zero or negative delay returns without touching the timer.
        if (delay <= rt::Duration::zero()) co_return;
        co_await sleep_until(*context_.clock, rt::deadline_after(delay, context_.now()));
    }

    asio::awaitable<Step> round() {
        // Taken before the flags are lowered below, otherwise the control plane would never see
        // them raised.
        auto argument = start_argument();
        // Each flag describes one reservation only. The local copies survive for the accounting
        // after the reply, while the members are free for the handlers to raise again.
        const bool search_round = std::exchange(tool_search_round_, false);
        const bool repair_round = std::exchange(reasoning_repair_, false);
        throttle_backoff_ = false;

        // An attempt granted after the client left closes the request through the guard, since
        // nothing here will bind it.
        auto reply = co_await guard_.start_attempt(std::string(kStartAttemptMethod), std::move(argument));
        if (!reply) {
            // The host raised, refused, or answered no text: it did not end the request itself,
            // so the request is closed here; the client is told the bridge's error unchanged.
            co_await guard_.abandon(internal_failure(kWireContractMessage));
            co_return LadderResult(std::unexpected(std::move(reply.error())));
        }
        auto start = read_start_response_located(*reply);
        if (!start) {
            json::write_refused_reply(kStartAttemptMethod, start.error());
            co_return co_await abandon_with(kWireContractMessage);
        }
        // Tested before the two fields below are required, so an exhausted reply may omit both.
        if (start->exhausted) co_return exhausted(std::move(*start));
        if (!start->attempt_id || !start->route_depth) {
            json::write_refused_reply(kStartAttemptMethod,
                                      json::fault_at(start->attempt_id ? "route_depth" : "attempt_id", kMissing));
            co_return co_await abandon_with(kWireContractMessage);
        }

        // From here the guard stands for the reserved attempt, so every refusal below settles it
        // and no longer abandons the request.
        guard_.rebind(std::move(*start->attempt_id));
        // Compared as the number that came over the wire, before it is cast and indexes route and
        // rungs_: on a route of three rungs, 3 is already refused.
        if (*start->route_depth >= context_.route.size()) {
            json::write_refused_reply(kStartAttemptMethod, json::fault_at("route_depth", kBeyondRoute));
            co_return co_await refuse_reserved(kWireContractMessage);
        }
        const auto depth = static_cast<std::size_t>(*start->route_depth);
        const wire::DeploymentWire& rung = context_.route[depth];
        // False on the first round, when current_depth_ is still empty.
        const bool same_rung = current_depth_ == depth;
        // Such a rung may be entered only from another rung whose pending failure its rules admit,
        // so never on the first round, nor straight after a repair or search round, which clear
        // that failure. Staying on it needs no new check.
        if (rung.failover_only_on && !same_rung) {
            const bool admitted = current_depth_ && pending_failure_ &&
                                  fallback_rules::rung_eligibility(rung, pending_failure_->refusal_reason,
                                                                   pending_failure_->failure_class) ==
                                      fallback_rules::Eligibility::admitted;
            if (!admitted) {
                json::write_refused_reply(kStartAttemptMethod, json::fault_at("route_depth", kFailoverOnlyRung));
                co_return co_await refuse_reserved(kFailoverOnlyMessage);
            }
        }
        // A search round on the same rung is not counted as a retry; a repair round is.
        if (same_rung && !search_round) metrics::METRICS.open_retries.fetch_add(1);
        // The control plane picked the rung, so the budget is checked for that one: its physical
        // cap may be spent while the request still has attempts left.
        if (!budget_left(depth)) {
            json::write_refused_reply(kStartAttemptMethod, json::fault_at("", kBeyondBudget));
            co_return co_await refuse_reserved(kBeyondBudgetMessage);
        }
        // Control-plane calls may have outlasted the request: nothing is dialled past its deadline.
        if (context_.now() >= context_.request_deadline) co_return co_await expire_reserved();

        // Counted before the dial, so that the handlers' budget_left already includes this
        // attempt.
        ++attempts_;
        Rung& state = rungs_[depth];
        ++state.physical_attempts;
        if (!search_round && !repair_round) ++state.same_deployment_attempts;

        // rungs_ is never resized after construction, so this reference and the payload passed
        // below stay valid while the attempt is suspended.
        const wire::DeploymentWire& wire = state.override_wire ? *state.override_wire : rung;
        auto outcome = co_await runner_(context_, guard_, wire, state.repaired_payload, depth, rounds_, repair_round);
        // A committed attempt, the common end, is taken without the handler's coroutine.
        if (auto* committed = std::get_if<std::unique_ptr<CommittedAttempt>>(&outcome)) {
            co_return won(std::move(*committed));
        }
        co_return co_await handle(std::move(outcome), depth);
    }

    LadderResult won(std::unique_ptr<CommittedAttempt> committed) {
        // A committed attempt without a relay clears whatever name the guard held.
        guard_.upstream_provider() = committed->relay ? committed->relay->upstream_provider() : std::nullopt;
        committed->rounds = std::move(rounds_);
        return LadderResult(Won(std::move(committed)));
    }

    LadderResult exhausted(StartResponse reply) {
        // Nothing is settled or abandoned on this path; the guard is disarmed instead.
        guard_.disarm_finalized();
        // The reply's own failure comes first, then the one the last failed attempt left pending,
        // and the general exhaustion failure only when there is neither.
        Failure failure = reply.failure      ? std::move(*reply.failure)
                          : pending_failure_ ? *pending_failure_
                                             : exhaustion_failure();
        merge_retry_after(failure);
        auto error = relay::collection_public_error(failure, failure.boundary());
        error.known_unbilled = reply.known_unbilled;
        return std::unexpected(std::move(error));
    }

    asio::awaitable<Step> handle(attempt::AttemptOutcome outcome, std::size_t depth) {
        if (auto* committed = std::get_if<std::unique_ptr<CommittedAttempt>>(&outcome)) {
            co_return won(std::move(*committed));
        }
        if (auto* settled = std::get_if<SettledAttempt>(&outcome)) {
            settled->rounds = std::move(rounds_);
            co_return LadderResult(Won(std::move(*settled)));
        }
        // This outcome and Rejected end the request with no settlement here, so the attempt must
        // have closed it with the control plane before returning them.
        if (std::holds_alternative<attempt::Internal>(outcome)) co_return generic_error();
        if (auto* rejected = std::get_if<attempt::Rejected>(&outcome))
            co_return LadderResult(std::unexpected(std::move(rejected->error)));
        if (auto* failed = std::get_if<attempt::Failed>(&outcome)) {
            record_failed(failed->failure);
            co_return co_await on_failed(std::move(*failed), depth);
        }
        if (auto* repair = std::get_if<attempt::RepairRetry>(&outcome)) {
            record_failed(repair->failure);
            co_return co_await on_repair(std::move(*repair), depth);
        }
        // Whatever is left is taken for a search round; std::get throws on anything else, so a new
        // alternative needs its own branch above.
        co_return co_await on_search(std::move(std::get<attempt::SearchRoundNeeded>(outcome)), depth);
    }

    // The attempt's failure joins its observation, which the next settlement reports.
    void record_failed(const Failure& failure) {
        const events::Event event = events::Event::Failed{failure};
        guard_.observation().record(event);
    }

    // Works out whether the ladder can go on before it settles, because the settlement has to say
    // if it is the last. Any wait comes after the settlement, so the failed attempt is not left
    // open while the ladder sleeps.
    asio::awaitable<Step> on_failed(attempt::Failed failed, std::size_t depth) {
        // A reference into `failed`: the code below moves other members out of it but must leave
        // this one in place.
        const Failure& failure = failed.failure;
        if (failed.opened) guard_.mark_opened();
        if (failure.failure_class == FailureClass::throttled && failure.retry_after_seconds) {
            highest_retry_after_ = std::max(highest_retry_after_.value_or(0), *failure.retry_after_seconds);
        }
        // Two forms leave here: `shown` goes into the settlement and to the client, `reported`
        // keeps the full failure for the next start_attempt.
        Failure shown = failure.boundary();
        Failure reported = failure;

        Rung& state = rungs_[depth];
        const wire::DeploymentWire& rung = context_.route[depth];
        const auto timing = this->timing();
        const bool has_budget = budget_left(depth);
        std::optional<rt::Duration> redial;
        std::optional<rt::Duration> retry_delay;
        // Without budget on this rung neither a redial nor a retry is considered, but another rung
        // may still succeed it when only this rung's cap is spent.
        if (has_budget) {
            redial = throttle_backoff::redial_decision(timing, rung, failure, state.redials, attempts_, context_.now());
            auto retry = request_policy::same_rung_retry(timing, rung, failure, state.same_deployment_attempts,
                                                         context_.maximum_same_deployment_attempts, context_.now());
            // Carries the local refusal into successor_possible and, through pending_failure_,
            // into the next reservation.
            if (std::holds_alternative<request_policy::RetryRefused>(retry)) reported.retryable_same_deployment = false;
            if (const auto* delay = std::get_if<rt::Duration>(&retry)) retry_delay = *delay;
        }
        // A granted redial is a successor by itself. Without budget the used count is passed as
        // the limit, so this rung looks spent: with a physical cap of 2 and both used, a same-rung
        // maximum of 3 is passed as 2 of 2, leaving only other rungs.
        const bool successor =
            redial.has_value() ||
            successor::successor_possible(
                context_.maximum_total_attempts,
                has_budget ? context_.maximum_same_deployment_attempts : state.same_deployment_attempts, context_.route,
                context_.retry_deadline(), attempts_, state.same_deployment_attempts, depth, reported,
                failed.refusal_failover, context_.now());

        const bool empty = failure.failure_class == FailureClass::empty_completion;
        // Only output that is about to reach the client is inspected; with a successor, this
        // attempt's events are dropped. An empty completion is inspected even without events,
        // since it too ends as an answer.
        if (!successor && (!failed.events.empty() || empty)) {
            auto verdict = co_await output_guardrails::inspect_outward(context_, rounds_, failed.events);
            if (verdict) {
                // The verdict replaces the provider's failure for both the client and the
                // settlement, and is read here before it is moved.
                auto error = relay::collection_public_error(verdict->boundary());
                const bool accepted = co_await settle_failed(std::move(failed.tool_names), std::move(failed.usage),
                                                             std::move(*verdict), true);
                if (!accepted) co_return generic_error();
                co_return LadderResult(std::unexpected(std::move(error)));
            }
        }

        // usage and `shown` are copied, not moved, because the empty-completion answer and the
        // final error below still need them.
        const bool accepted = co_await settle_failed(std::move(failed.tool_names), failed.usage, shown, !successor);
        if (!accepted) co_return generic_error();

        // A redial wins when an ordinary retry delay was granted too. With neither, as in a plain
        // failover, the next round starts without a wait.
        if (redial) {
            co_await sleep_for(*redial);
            ++state.redials;
            throttle_backoff_ = true;
        } else if (successor && retry_delay) {
            co_await sleep_for(*retry_delay);
        }
        if (successor) {
            // Lets the next round tell a retry on this rung from a failover, and gives a
            // failover-only rung the failure it is judged by.
            current_depth_ = depth;
            pending_failure_ = std::move(reported);
            co_return std::nullopt;
        }

        // A last attempt that produced events ends as a settled answer and not as an error, so the
        // client still gets those events.
        if (!failed.events.empty()) {
            // The client is told the boundary form of the failure, in the answer's own failed event too.
            if (auto* last = failed.events.back().get_if<events::Event::Failed>()) {
                // When the event repeats the attempt's own failure it takes the form already
                // settled; a different one is reduced to its own boundary form.
                const bool same = last->failure.failure_class == failure.failure_class &&
                                  last->failure.safe_message == failure.safe_message;
                last->failure = same ? shown : last->failure.boundary();
            }
            SettledAttempt answer;
            answer.events = std::move(failed.events);
            answer.depth = depth;
            answer.repaired = failed.repaired;
            co_return LadderResult(Won(std::move(answer)));
        }
        // With nothing to show, the answer is made up of the usage, if known, and a completed
        // event, so the client sees a finished empty answer and no error.
        if (empty) {
            SettledAttempt answer;
            if (failed.usage) answer.events.push_back(events::Event::Usage{*failed.usage});
            answer.events.push_back(events::Event::Completed{});
            answer.rounds = std::move(rounds_);
            answer.depth = depth;
            answer.repaired = failed.repaired;
            answer.empty_completion = true;
            co_return LadderResult(Won(std::move(answer)));
        }
        // Done after the settlement, so the control plane sees this attempt's own Retry-After and
        // the client the longest one.
        merge_retry_after(shown);
        // The limit is looked for before the boundary hides the message of a malformed answer.
        co_return LadderResult(std::unexpected(relay::collection_public_error(failure, shown)));
    }

    asio::awaitable<Step> on_repair(attempt::RepairRetry repair, std::size_t depth) {
        // A repair has to start before the retry deadline, whereas a search round below is held
        // only to the request's deadline.
        const bool possible = budget_left(depth) && context_.now() < context_.retry_deadline();
        // Settled as the provider put it; only the client sees the boundary form.
        const Failure failure = repair.failure;
        const bool accepted = co_await settle_failed(std::move(repair.tool_names), std::move(repair.usage),
                                                     std::move(repair.failure), !possible);
        if (!accepted) co_return generic_error();
        if (!possible) co_return LadderResult(std::unexpected(relay::collection_public_error(failure.boundary())));
        current_depth_ = depth;
        // The next reservation then carries no failure and is announced by the repair flag
        // instead, so it does not read as a retry after an error.
        pending_failure_.reset();
        reasoning_repair_ = true;
        co_return std::nullopt;
    }

    asio::awaitable<Step> on_search(attempt::SearchRoundNeeded needed, std::size_t depth) {
        const bool out_of_budget = !budget_left(depth);
        // Spent attempts are tested first and decide the message: the client is then told to raise
        // the limits, while spent rounds or time give the search budget's own refusal.
        if (out_of_budget || rounds_used_ >= round_limit_ || context_.now() >= context_.request_deadline) {
            Failure refusal = out_of_budget
                                  ? Failure::make(FailureClass::invalid_request, std::string(kAttemptLimitsMessage))
                                  : search_round::budget_exhausted();
            // An internal refusal reaches the client only as the generic error; the settlement
            // keeps its real text.
            const bool internal = refusal.failure_class == FailureClass::internal;
            auto error = internal ? PublicError::internal() : relay::collection_public_error(refusal);
            co_await settle_failed(std::move(needed.tool_names), std::move(needed.usage), std::move(refusal), true);
            co_return LadderResult(std::unexpected(std::move(error)));
        }
        // Raised before negotiating, so the first round is negotiated as number 1.
        ++rounds_used_;
        auto granted = co_await search_round::negotiate(context_, guard_, needed.calls, std::move(needed.tool_names),
                                                        depth, std::move(needed.usage), rounds_, rounds_used_);
        // Returned without a settlement, so negotiate must have closed the request itself when it
        // fails.
        if (!granted) co_return LadderResult(std::unexpected(std::move(granted.error())));
        Rung& state = rungs_[depth];
        // The new wire replaces any earlier one, and a payload repaired before this round goes
        // with it.
        state.override_wire = std::move(granted->wire);
        state.repaired_payload.reset();
        // Makes the next search fail the limit test above: with a limit of 5 and 2 used, the count
        // jumps to 5.
        if (granted->exhausted) rounds_used_ = round_limit_;
        current_depth_ = depth;
        pending_failure_.reset();
        tool_search_round_ = true;
        co_return std::nullopt;
    }

    const AttemptContext& context_;
    settlement::AttemptGuard& guard_;
    AttemptRunner runner_;
    std::vector<Rung> rungs_;
    std::uint32_t attempts_ = 0;
    std::vector<tool_search::ToolSearchRound> rounds_;
    std::uint32_t rounds_used_ = 0;
    std::uint32_t round_limit_ = 0;
    std::optional<std::size_t> current_depth_;
    // Set only by on_failed; repair and search rounds empty it.
    std::optional<Failure> pending_failure_;
    bool throttle_backoff_ = false;
    bool tool_search_round_ = false;
    bool reasoning_repair_ = false;
    std::optional<std::uint32_t> highest_retry_after_;
};

}  // namespace

// The context and guard are held by reference across suspensions, so the caller must keep both
// alive until the result is there.
asio::awaitable<LadderResult> acquire_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                              AttemptRunner runner) {
    if (auto fault = retry_contract_fault(context)) {
        // Logged under the admission method, because the limits came with the admission. No
        // attempt is reserved yet, so the request is abandoned and not settled.
        json::write_refused_reply(admission::kAdmitMethod, *fault);
        co_await guard.abandon(internal_failure(kRetryContractMessage));
        co_return generic_error();
    }
    Ladder ladder(context, guard, std::move(runner));
    co_return co_await ladder.run();
}

// Not a coroutine itself: the runner passes by value into the other overload, so nothing local to
// this call is referred to after it returns.
asio::awaitable<LadderResult> acquire_attempt(const AttemptContext& context, settlement::AttemptGuard& guard) {
    return acquire_attempt(context, guard, AttemptRunner(&attempt::run_attempt));
}

}  // namespace qvn::waterfall
