// POST /v1/orbitalis (the native decision wire) and POST /v1/decisions (the OpenAI-format one):
// members of the single-answer flow whose body read is bounded by the request deadline, whose
// admission argument carries the client address, and whose admission record must speak the
// route's own decision wire (any other wire is a wire drift, never served with the other checks).
#pragma once
#include "admission/attempt_guard.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "routes/decision/decision_admission.hpp"
#include "routes/decision/decision_rung.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::route_decisions {

inline constexpr std::string_view kOrbitalisPath = "/v1/orbitalis";
inline constexpr std::string_view kDecisionsPath = "/v1/decisions";
inline constexpr std::string_view kAdmitDecisionsMethod = "admit_decisions";
inline constexpr std::string_view kAdmitOpenaiDecisionsMethod = "admit_openai_decisions";

// {"raw_key", "body" (the client's text as one string), "client_ip" (null when none), then
// "app_referer", "app_title", "user_agent", "originator"}.
std::string admission_argument(std::string_view raw_key, std::string_view body,
                               const std::optional<std::string>& client_ip, const http::Headers& headers);

// The record of the reply, refused unless it speaks `wire`.
std::expected<DecisionsAdmission, std::string> read_for_wire(const boost::json::value& reply, DecisionWire wire);

// The route of one decision wire as a member of the single-answer family.
template <DecisionWire W>
struct Family {
    using Record = DecisionsAdmission;
    static constexpr std::string_view kAdmitMethod =
        W == DecisionWire::orbitalis ? kAdmitDecisionsMethod : kAdmitOpenaiDecisionsMethod;
    static std::expected<Record, std::string> read(const boost::json::value& reply) { return read_for_wire(reply, W); }
    static boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(
        rt::Instant deadline, const server::AppState& app, const Record& record, std::string_view raw_key,
        settlement::AttemptGuard& guard) {
        return route_decisions::run_ladder(deadline, app, record, raw_key, guard);
    }
};

// The whole request of a decision route: the single-answer flow with the body read raced
// against the request deadline (a late body is the decision timeout failure's answer, with no
// control-plane call after "authenticate"), the argument above and the record of the route's wire.
boost::asio::awaitable<http::Response> serve(server::AppState app, http::Request request, DecisionWire wire);

boost::asio::awaitable<http::Response> decisions(server::AppState app, http::Request request);
boost::asio::awaitable<http::Response> openai_decisions(server::AppState app, http::Request request);

void register_decisions(http::Router& router, const server::AppState& state);

}  // namespace qvn::route_decisions
