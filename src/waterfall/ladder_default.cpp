// The server's seams: the ladder runs one attempt with the real attempt code. Kept apart so that
// tests with a scripted runner link without it.
#include "waterfall/attempt.hpp"
#include "waterfall/guarded.hpp"
#include "waterfall/ladder.hpp"

namespace qvn::waterfall {

boost::asio::awaitable<LadderResult> acquire_attempt(const AttemptContext& context, settlement::AttemptGuard& guard) {
    return acquire_attempt(context, guard, AttemptRunner(&attempt::run_attempt));
}

}  // namespace qvn::waterfall

namespace qvn::guardrails::input {

boost::asio::awaitable<waterfall::LadderResult> acquire_guarded_attempt(const waterfall::AttemptContext& context,
                                                                        settlement::AttemptGuard& guard,
                                                                        bool input_pending) {
    return acquire_guarded_attempt(context, guard, input_pending, waterfall::AttemptRunner(&waterfall::attempt::run_attempt));
}

}  // namespace qvn::guardrails::input
