#include "waterfall/ladder/guarded.hpp"

#include "guardrails/input.hpp"
#include "rt/oneshot.hpp"
#include "rt/race.hpp"
#include "waterfall/ladder/attempt.hpp"
#include "waterfall/relay/collect.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace qvn::guardrails::input {

namespace {

namespace asio = boost::asio;
using waterfall::LadderResult;

constexpr std::uint16_t kCaptureUnavailableStatus = 503;

// The gate's wait while the ladder runs: a failure ends the race; allow or closed is stored and
// the wait then idles until the ladder finishes (the race then drops it).
asio::awaitable<InputFailure> gate_failure(std::shared_ptr<InputGate> gate, std::shared_ptr<bridge::Bridge> bridge,
                                           std::optional<InputDecision>* decided) {
    auto result = co_await InputGate::wait(std::move(gate), std::move(bridge));
    if (auto* failure = std::get_if<InputFailure>(&result)) co_return std::move(*failure);
    *decided = std::get<InputDecision>(result);
    // Never sent: the receive ends only when the race cancels it.
    auto [idle, never] = rt::oneshot::make<bool>();
    co_await never.receive();
    co_return inspection_unavailable();
}

errors::PublicError gate_public_error(const InputFailure& refusal) {
    const errors::Failure shown = refusal.failure.boundary();
    const bool capture_unavailable =
        refusal.safe_details && refusal.safe_details->code == InputFailureCode::capture_unavailable;
    if (capture_unavailable && shown.failure_class == errors::FailureClass::unavailable) {
        return errors::PublicError::make(kCaptureUnavailableStatus,
                                         input_failure_code_name(InputFailureCode::capture_unavailable),
                                         shown.safe_message, errors::default_error_type());
    }
    // The response-limit failure has its own 502; any other its class's error.
    return relay::collection_public_error(shown);
}

// Closes the request with the gate's failure before anything reached the client.
asio::awaitable<LadderResult> end_with(settlement::AttemptGuard& guard, InputFailure refusal) {
    errors::Failure settled = refusal.failure;
    co_await guard.fail_before_release(std::move(settled));
    co_return LadderResult(std::unexpected(gate_public_error(refusal)));
}

// The ladder raced against the input guardrail's decision.
asio::awaitable<LadderResult> race_input_gate(const waterfall::AttemptContext& context,
                                              settlement::AttemptGuard& guard, waterfall::AttemptRunner runner) {
    auto gate = std::make_shared<InputGate>(context.request_id, context.request_deadline);
    guard.input_gate() = gate;

    std::optional<InputDecision> decided;
    auto raced = co_await rt::race(gate_failure(gate, context.bridge, &decided),
                                   waterfall::acquire_attempt(context, guard, std::move(runner)));
    if (raced.index() == 0) co_return co_await end_with(guard, std::move(std::get<0>(raced)));

    std::optional<LadderResult> won(std::move(std::get<1>(raced)));
    if (!*won) co_return std::move(*won);
    if (!decided) {
        // The racing wait was dropped; this one starts a fresh run unless a decision is stored.
        auto result = co_await InputGate::wait(gate, context.bridge);
        if (auto* failure = std::get_if<InputFailure>(&result)) {
            won.reset();
            co_return co_await end_with(guard, std::move(*failure));
        }
        decided = std::get<InputDecision>(result);
    }
    if (*decided == InputDecision::allow) co_return std::move(*won);
    won.reset();  // closes what the discarded winner holds
    co_return co_await end_with(guard, inspection_unavailable());
}

}  // namespace

// Not a coroutine: without a pending input decision the ladder's own awaitable is handed back,
// with no frame of the race's size around it.
asio::awaitable<LadderResult> acquire_guarded_attempt(const waterfall::AttemptContext& context,
                                                      settlement::AttemptGuard& guard, bool input_pending,
                                                      waterfall::AttemptRunner runner) {
    if (!input_pending) return waterfall::acquire_attempt(context, guard, std::move(runner));
    return race_input_gate(context, guard, std::move(runner));
}

asio::awaitable<LadderResult> acquire_guarded_attempt(const waterfall::AttemptContext& context,
                                                      settlement::AttemptGuard& guard, bool input_pending) {
    return acquire_guarded_attempt(context, guard, input_pending,
                                   waterfall::AttemptRunner(&waterfall::attempt::run_attempt));
}

}  // namespace qvn::guardrails::input
