// The decision member of the single-answer attempt loop: a rung must speak the request's decision
// wire; its prepared payload goes out unsigned and unchanged, its whole answer is read as strict
// JSON, its reported usage is recorded before the answers are checked, and the answers are
// checked (native wire) or checked and relayed (OpenAI-format wire) before the request deadline.
// A failed decision attempt is retried or failed over only when the decision provider rejected
// the request itself.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/wire.hpp"
#include "failures/errors.hpp"
#include "failures/open.hpp"
#include "routes/decision/decision_admission.hpp"
#include "routes/decision/decision_answers.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "waterfall/single/answer.hpp"
#include "waterfall/single/ladder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <string_view>

namespace qvn::route_decisions {

inline constexpr std::string_view kChunkErrorMessage =
    "provider connection failed while sending the decision response";
inline constexpr std::string_view kLateMessage = "provider did not finish the decision response in time";
inline constexpr std::string_view kNotStrictJson = "decision response is not strict JSON";
// Nesting units the strict reader may spend on a provider answer.
inline constexpr std::size_t kNestingBudget = 128;

using Served = waterfall::single::Served<boost::json::value>;

// Class timeout, kLateMessage, every flag false: the provider (or the client's body) missed the
// request deadline.
errors::Failure late_failure();

// The rung speaks the wire: its dialect is the wire's, byte for byte; else `wire_failure`.
std::expected<void, errors::Failure> check_wire(const waterfall::wire::DeploymentWire& rung, DecisionWire wire);

// A failed decision attempt's failure as the loop weighs, settles and reports it: the customer's
// credential wording on a customer-billed rung; then both flags cleared unless the decision
// provider rejected the request, and a rejected one no longer retried on a spent rung.
errors::Failure gate_failure(errors::Failure failure, const waterfall::wire::DeploymentWire& rung,
                             bool same_rung_spent);

// The whole answer body as one strict value followed only by white space, else the failure
// kNotStrictJson (the reader's own error is not kept).
std::expected<boost::json::value, errors::Failure> parse_answer(std::string_view body);

// The decision rung of one admitted request; the admission and the guard outlive it.
class DecisionRung {
public:
    using Body = boost::json::value;

    DecisionRung(const DecisionsAdmission& admission, settlement::AttemptGuard& guard, rt::Instant deadline)
        : admission_(admission), guard_(guard), deadline_(deadline) {}

    // The rung's URL, headers, idempotency key and payload, with the decision dialect on the
    // native wire (no Idempotency-Key header) and the OpenAI-compatible one otherwise.
    upstream::OpenRequest request(const waterfall::wire::DeploymentWire& rung) const;
    waterfall::single::BodyTexts body_texts() const;
    // Strict JSON, the reported usage recorded in the attempt's observation (when it reads),
    // the wire's answer checks and client body, then the closing deadline check.
    std::expected<Answer, errors::Failure> read(waterfall::single::ProviderAnswer answer) const;
    waterfall::single::MemberRules rules() const;

private:
    const DecisionsAdmission& admission_;
    settlement::AttemptGuard& guard_;
    rt::Instant deadline_;
};

// The attempt loop of one admitted decision request. Every reference outlives the wait.
boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(rt::Instant deadline,
                                                                             const server::AppState& state,
                                                                             const DecisionsAdmission& admission,
                                                                             std::string_view raw_key,
                                                                             settlement::AttemptGuard& guard);

}  // namespace qvn::route_decisions
