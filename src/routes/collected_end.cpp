/*
 * Ends a text request whose answer was collected whole: the attempt is settled through the guard,
 * then an HTTP response is produced. Failures meet in the two-argument `fail`, which settles,
 * gives up the lease and answers, in that order. A sound answer takes separate steps that the
 * caller puts in order: `take`, one of the settle calls, then `publish`. Tool names and usage wait
 * here until a settlement moves them out, so one object serves one settlement.
 */
#include "routes/collected_end.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "routes/answer.hpp"

#include <utility>

namespace qvn::text_route {

namespace asio = boost::asio;

CollectedEnd::CollectedEnd(settlement::AttemptGuard& guard, std::optional<replay::OwnerLease>& lease,
                           route_steps::ErrorAnswer error_answer, std::vector<std::string> tool_names,
                           std::optional<events::Usage> usage)
    : guard_(guard),
      lease_(lease),
      error_answer_(error_answer),
      tool_names_(std::move(tool_names)),
      usage_(std::move(usage)) {}

asio::awaitable<http::Response> CollectedEnd::fail(errors::Failure failure) {
    // The public error is derived first because the next call moves the failure away.
    errors::PublicError error = failure.public_error();
    co_return co_await fail(std::move(failure), std::move(error));
}

asio::awaitable<http::Response> CollectedEnd::fail(errors::Failure failure, errors::PublicError error) {
    // The result is dropped on purpose: the client gets its error whether or not the settlement
    // was taken.
    const bool settled = co_await settle(std::move(failure), false);
    (void)settled;
    co_return co_await refuse(std::move(error));
}

asio::awaitable<http::Response> CollectedEnd::unbuilt(errors::PublicError error) {
    // Two errors part ways here: the settlement records a missing terminal, while the client
    // receives the builder's own error.
    auto missing =
        errors::Failure::make(errors::FailureClass::malformed_response, std::string(dialects::kNoTerminalMessage));
    co_return co_await fail(missing.boundary(), std::move(error));
}

asio::awaitable<http::Response> refuse(std::optional<replay::OwnerLease>& lease, route_steps::ErrorAnswer error_answer,
                                       errors::PublicError error) {
    co_await replay::abandon_held(lease);
    co_return error_answer(error);
}

asio::awaitable<http::Response> CollectedEnd::refuse(errors::PublicError error) {
    // The qualified name is needed, since the member `refuse` hides the free function. The error
    // moves into that coroutine's own parameter, so it outlives this plain function's return.
    return text_route::refuse(lease_, error_answer_, std::move(error));
}

void CollectedEnd::take(const encode::AggregatedCompletion& built) {
    // Usage tracked while collecting survives a body without usage, but the tool names are
    // replaced even by an empty list.
    if (built.usage) usage_ = built.usage;
    tool_names_ = built.tool_names;
}

namespace {

std::string_view collected_outcome(const std::optional<errors::Failure>& failure, bool incomplete) {
    // A failure outranks `incomplete`, so a failed answer that was also cut short is settled as
    // failed.
    if (failure) return settlement::kOutcomeFailed;
    return incomplete ? settlement::kOutcomeIncomplete : settlement::kOutcomeCompleted;
}

}  // namespace

asio::awaitable<bool> CollectedEnd::settle(std::optional<errors::Failure> failure, bool incomplete) {
    // The outcome is worked out before the failure is moved into the settlement call.
    std::string outcome(collected_outcome(failure, incomplete));
    co_return co_await guard_.settle(std::move(outcome), std::move(tool_names_), std::move(usage_),
                                     std::move(failure), true);
}

asio::awaitable<settlement::JointSettlement> CollectedEnd::settle_after(std::optional<bridge::Call> preceding,
                                                                        std::optional<errors::Failure> failure,
                                                                        bool incomplete) {
    std::string outcome(collected_outcome(failure, incomplete));
    co_return co_await guard_.settle_after(std::move(preceding), std::move(outcome), std::move(tool_names_),
                                           std::move(usage_), std::move(failure), true);
}

asio::awaitable<http::Response> CollectedEnd::publish(const admission::Admission& admission,
                                                      const CollectedAnswer& answer, std::string_view content_type,
                                                      std::string body) {
    admission::ServedFacts facts{answer.depth, answer.repaired, false};
    auto served = admission::served_headers(admission, answer.client_request_id, facts);
    co_return co_await publish_or_answer(lease_, content_type, std::move(served), std::move(body));
}

}  // namespace qvn::text_route
