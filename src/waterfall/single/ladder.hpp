// The attempt loop the single-answer routes share: asks the control plane which rung to try
// ("start_attempt"), sends that rung's one request, reads its whole answer and lets the route's
// rung validate it and rebuild the client body. A failed attempt is settled here and either
// followed by the next "start_attempt" or ends the request with its public error; the winning
// attempt is left for the route to settle. The loop never waits between attempts.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/start_response.hpp"
#include "admission/wire.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "failures/open.hpp"
#include "failures/stream_errors.hpp"
#include "rt/time.hpp"
#include "upstream/provider_client.hpp"
#include "waterfall/single/answer.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qvn::waterfall::single {

// What a rung made of an accepted answer: the client body and the usage its attempt is settled with.
template <class Body>
struct RungAnswer {
    events::Usage usage;
    Body body;
};

// The loop's success: the winning attempt's usage and client body, and the index in the route
// of the rung that answered.
template <class Body>
struct Served {
    events::Usage usage;
    Body body;
    std::size_t route_depth = 0;
};

// Where a member departs from the loop as the image and embedding members run it; the defaults
// are theirs.
struct MemberRules {
    // The message of the loop's wire-contract failures; empty for "gateway attempt wire contract failed".
    std::string_view wire_contract_message;
    // The members of the last failure that "start_attempt" hears.
    StartFailureKeys failure_keys = StartFailureKeys::routing;
    // The guard is rebound before the reserved rung is checked, and a reservation made when the
    // attempts started reach the total limit, or the rung's reach the same-rung limit, is a
    // breach of the wire contract like a route index out of range.
    bool budget_check = false;
    // The failure of an attempt begun with no time left; the execution deadline when none.
    std::optional<errors::Failure> late_start;
    // The rate-limit headers of a success status are kept in the guard for settlement.
    bool harvest_rate_limits = false;
    // A failure on a rung whose billing is customer-managed is rewritten as the customer's
    // credential or quota failure before anything else sees it.
    bool customer_credentials = false;
    // A check of the reserved rung before its time-out is; a failure ends the attempt unsent.
    std::function<std::expected<void, errors::Failure>(const wire::DeploymentWire& rung)> check_rung;
    // Rewrites a failed attempt's failure before the loop weighs, settles and reports it;
    // `same_rung_spent` tells that the rung's attempts reached the same-rung limit.
    std::function<errors::Failure(errors::Failure failure, const wire::DeploymentWire& rung, bool same_rung_spent)> gate;
};

// Where an attempt runs: the rung's wire and its index in the route.
struct RungAt {
    const wire::DeploymentWire& wire;
    std::size_t depth;
};

template <class R>
concept ReadsAnswer = requires(const R& rung, ProviderAnswer answer) {
    { rung.read(std::move(answer)) } -> std::same_as<std::expected<RungAnswer<typename R::Body>, errors::Failure>>;
};

// A reader that also needs the rung it read from (its dialect, its billing by route depth).
template <class R>
concept ReadsAnswerAt = requires(const R& rung, ProviderAnswer answer, RungAt at) {
    { rung.read(std::move(answer), at) } -> std::same_as<std::expected<RungAnswer<typename R::Body>, errors::Failure>>;
};

// A route's rung: the request it sends to a rung's deployment, the texts of its body-read
// failures, and the reader that validates the whole answer and rebuilds the client body (its
// failure is the attempt's). A rung may also name its member's departures (`rules()`).
template <class R>
concept Rung = requires(const R& rung, const wire::DeploymentWire& wire) {
    typename R::Body;
    { rung.request(wire) } -> std::same_as<upstream::OpenRequest>;
    { rung.body_texts() } -> std::convertible_to<BodyTexts>;
} && (ReadsAnswer<R> || ReadsAnswerAt<R>);

template <class R>
concept RungWithRules = Rung<R> && requires(const R& rung) {
    { rung.rules() } -> std::convertible_to<MemberRules>;
};

// What the loop reads of the request and its admission; everything it refers to outlives the loop.
struct LoopRequest {
    rt::Instant deadline{};
    std::shared_ptr<const upstream::ProviderClient> provider;
    std::string_view request_id;
    std::string_view raw_key;
    std::span<const wire::DeploymentWire> route;
    std::uint32_t maximum_total_attempts = 0;            // 0 is spent as 1
    std::uint32_t maximum_same_deployment_attempts = 0;  // 0 is spent as 1
};

// The request a rung sends when the control plane prepared its JSON body: the rung's URL,
// headers, idempotency key and `upstream_payload`, error answers read as OpenAI-compatible.
upstream::OpenRequest json_request(const wire::DeploymentWire& rung);

// One attempt on the rung the control plane reserved, within the attempt timeout: nothing when
// it won (the member keeps its answer), else its failure as the rung produced it.
using AttemptStep = std::function<boost::asio::awaitable<std::expected<void, errors::Failure>>(
    const wire::DeploymentWire& rung, std::size_t depth, rt::Duration timeout)>;

// The loop around one member's attempts: the route depth of the winning attempt, or the client's
// error once the request is closed with the control plane (every failed attempt settled).
boost::asio::awaitable<std::expected<std::size_t, errors::PublicError>> run_attempts(const LoopRequest& request,
                                                                                     settlement::AttemptGuard& guard,
                                                                                     AttemptStep step,
                                                                                     MemberRules rules = {});

// One attempt of a rung: its request sent and its answer read and handed to the rung.
template <Rung R>
boost::asio::awaitable<std::expected<void, errors::Failure>> attempt_with(
    const R& rung, const LoopRequest& request, settlement::AttemptGuard& guard, const wire::DeploymentWire& wire,
    std::size_t depth, rt::Duration timeout, std::optional<RungAnswer<typename R::Body>>& answer,
    const MemberRules& rules) {
    const bool rewrite = rules.customer_credentials;
    auto failed = [&wire, rewrite](errors::Failure failure) {
        if (rewrite && wire.billing_customer_managed) {
            failure = stream_errors::customer_credential_failure(std::move(failure), wire.provider);
        }
        return std::unexpected(std::move(failure));
    };
    upstream::OpenRequest sent = rung.request(wire);
    auto fetching = fetch(*request.provider, guard, std::move(sent), timeout, request.deadline, rung.body_texts(),
                          rules.harvest_rate_limits);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failed(std::move(fetched.error()));
    std::expected<RungAnswer<typename R::Body>, errors::Failure> read;
    if constexpr (ReadsAnswerAt<R>) {
        read = rung.read(std::move(*fetched), RungAt{wire, depth});
    } else {
        read = rung.read(std::move(*fetched));
    }
    if (!read) co_return failed(std::move(read.error()));
    answer = std::move(*read);
    co_return std::expected<void, errors::Failure>();
}

// The loop with a route's rung. The guard is the loop's alone while it runs and is rebound to
// each attempt; on success its attempt is still to be settled by the caller.
template <Rung R>
boost::asio::awaitable<std::expected<Served<typename R::Body>, errors::PublicError>> run_ladder(
    const LoopRequest& request, settlement::AttemptGuard& guard, const R& rung) {
    std::optional<RungAnswer<typename R::Body>> answer;
    MemberRules rules;
    if constexpr (RungWithRules<R>) rules = rung.rules();
    AttemptStep step = [&rung, &request, &guard, &answer, &rules](const wire::DeploymentWire& wire, std::size_t depth,
                                                                  rt::Duration timeout) {
        return attempt_with(rung, request, guard, wire, depth, timeout, answer, rules);
    };
    auto running = run_attempts(request, guard, std::move(step), std::move(rules));
    auto won = co_await std::move(running);
    if (!won) co_return std::unexpected(std::move(won.error()));
    Served<typename R::Body> served{std::move(answer->usage), std::move(answer->body), *won};
    co_return served;
}

}  // namespace qvn::waterfall::single
