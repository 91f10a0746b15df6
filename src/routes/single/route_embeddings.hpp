// The embedding route's admission record and rung: the control plane's prepared request sent to
// each rung, and the provider's embeddings answer checked to cover every input exactly once and
// rebuilt for the client in input order.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/wire.hpp"
#include "dialects/step.hpp"
#include "failures/errors.hpp"
#include "failures/open.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "routes/single/single_route.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "waterfall/single/answer.hpp"
#include "waterfall/single/ladder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qvn::route_embeddings {

inline constexpr std::string_view kPath = "/v1/embeddings";
// The control plane's admission method of the route; its argument is {"raw_key", "body", then
// the app identity}.
inline constexpr std::string_view kAdmitMethod = "admit_embeddings";
inline constexpr std::string_view kChunkErrorMessage =
    "provider connection failed while sending the embeddings response";
inline constexpr std::string_view kLateBodyMessage = "provider did not finish the embeddings response in time";

// The admission of one embedding request.
struct EmbeddingsAdmission : single_route::Admission {
    // How many inputs the request carries: the provider's answer must cover each exactly once.
    std::uint64_t input_count = 0;
};

// The record from the parsed "admit_embeddings" reply; any error makes the reply a wire drift
// (its text is for tests only).
std::expected<EmbeddingsAdmission, std::string> read_embeddings_admission(const boost::json::value& value);

// A rejected embeddings answer: class malformed_response, failover-eligible, not retried on the rung.
using dialects::malformed;

using Answer = waterfall::single::RungAnswer<boost::json::value>;
using Served = waterfall::single::Served<boost::json::value>;

// The client body and usage of a parsed embeddings answer, or the failure of its first failed
// check. The vectors are moved out of the answer into the client body.
std::expected<Answer, errors::Failure> public_embeddings(boost::json::value answer,
                                                         const EmbeddingsAdmission& admission);

// The embedding rung of the single-answer loop; the admission outlives it.
class EmbeddingsRung {
public:
    using Body = boost::json::value;

    explicit EmbeddingsRung(const EmbeddingsAdmission& admission) : admission_(admission) {}

    upstream::OpenRequest request(const waterfall::wire::DeploymentWire& rung) const;
    waterfall::single::BodyTexts body_texts() const;
    std::expected<Answer, errors::Failure> read(waterfall::single::ProviderAnswer answer) const;

private:
    const EmbeddingsAdmission& admission_;
};

// The route as a member of the single-answer family.
struct Family {
    using Record = EmbeddingsAdmission;
    static constexpr std::string_view kAdmitMethod = route_embeddings::kAdmitMethod;
    static std::expected<Record, std::string> read(const boost::json::value& reply) { return read_embeddings_admission(reply); }
    static EmbeddingsRung rung(const Record& record) { return EmbeddingsRung(record); }
};

// The attempt loop of one admitted request. Every reference outlives the wait.
boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(rt::Instant deadline,
                                                                             const server::AppState& state,
                                                                             const EmbeddingsAdmission& admission,
                                                                             std::string_view raw_key,
                                                                             settlement::AttemptGuard& guard);

// POST /v1/embeddings: the single-answer flow with this route's admission, record and rung.
boost::asio::awaitable<http::Response> embeddings(server::AppState state, http::Request request);

void register_embeddings(http::Router& router, const server::AppState& state);

}  // namespace qvn::route_embeddings
