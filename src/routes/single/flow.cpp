#include "routes/single/flow.hpp"

#include "json/writer.hpp"
#include "replay/replay.hpp"
#include "routes/body_rule.hpp"
#include "routes/collected_end.hpp"
#include "server/incoming.hpp"

#include <vector>

namespace qvn::single_route {

namespace asio = boost::asio;

asio::awaitable<std::expected<Received, http::Response>> receive(const server::AppState& app,
                                                                 http::Request& request) {
    Received received;
    received.arrival = route_steps::arrive(app);
    const http::Headers& headers = request.headers();
    auto key = co_await route_steps::authenticate(app, headers, incoming::bearer_key);
    if (!key) co_return std::unexpected(respond::error_response(key.error()));
    received.raw_key = std::move(*key);
    auto body = co_await route_steps::read_body(request, route_steps::kTextJsonBody);
    if (!body) co_return std::unexpected(respond::error_response(body.error()));
    received.body = std::move(body->bytes);
    received.client_request_id = incoming::latin1_header(headers, admission::kClientRequestIdHeader);
    co_return received;
}

std::string admission_argument(std::string_view raw_key, std::string_view body, const http::Headers& headers) {
    encode::ObjectText argument;
    argument.string("raw_key", raw_key);
    argument.string("body", body);
    incoming::app_identity_members(argument, headers);
    return std::move(argument).take();
}

asio::awaitable<std::expected<boost::json::value, http::Response>> admit(const server::AppState& app,
                                                                        std::string method, std::string argument) {
    std::optional<replay::OwnerLease> no_key;
    auto calling = route_steps::call_admission(app, std::move(method), std::move(argument), no_key, nullptr);
    auto called = co_await std::move(calling);
    if (!called) co_return std::unexpected(respond::error_response(called.error()));
    co_return std::move(called->reply);
}

asio::awaitable<http::Response> answer(settlement::AttemptGuard& guard, const Admission& admission,
                                       const std::optional<std::string>& client_request_id,
                                       waterfall::single::Served<boost::json::value> served) {
    // Checked before settling: a header that cannot be sent must not leave a billed attempt
    // without its answer.
    auto headers = served_headers(admission, served.route_depth, client_request_id);
    std::optional<replay::OwnerLease> no_key;
    text_route::CollectedEnd end(guard, no_key, respond::error_response, {}, std::move(served.usage));
    if (!headers) {
        auto failing = end.fail(std::move(headers.error()), respond::internal_error());
        co_return co_await std::move(failing);
    }
    auto settling = end.settle(std::nullopt, false);
    const bool settled = co_await std::move(settling);
    if (!settled) co_return respond::error_response(respond::internal_error());
    co_return respond::json_response(200, served.body, *headers);
}

}  // namespace qvn::single_route
