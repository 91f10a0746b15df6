/*
 * Carries a single-answer request up to its admission reply, and later from the winning attempt to
 * the client's response; the route's attempt loop runs between these two halves. The first half
 * authenticates, reads the body and calls the admission method. The second half checks the
 * response headers, settles the attempt through the guard and only then builds the 200. A step
 * that fails hands back a finished error response as the unexpected value, so its caller only has
 * to return it.
 */
#include "routes/single/flow.hpp"

#include "json/writer.hpp"
#include "replay/replay.hpp"
#include "routes/body_rule.hpp"
#include "routes/collected_end.hpp"
#include "server/incoming.hpp"
#include "waterfall/ladder/ladder.hpp"

#include <vector>

namespace qvn::single_route {

namespace asio = boost::asio;

asio::awaitable<std::expected<Received, http::Response>> receive(const server::AppState& app,
                                                                 http::Request& request) {
    Received received;
    received.arrival = route_steps::arrive(app);
    // Set before the first wait, from the deadline fixed at arrival: time spent authenticating is
    // taken from the time the body has left.
    request.set_body_deadline(received.arrival.deadline);
    const http::Headers& headers = request.headers();
    auto key = co_await route_steps::authenticate(app, headers, incoming::bearer_key);
    // Returning here leaves the body unread, so a refused key costs no body buffer.
    if (!key) co_return std::unexpected(respond::error_response(key.error()));
    received.raw_key = std::move(*key);
    auto body = co_await route_steps::read_body(request, route_steps::kTextJsonBody);
    if (!body) co_return std::unexpected(respond::error_response(body.error()));
    received.body = std::move(body->bytes);
    received.client_request_id = incoming::latin1_header(headers, admission::kClientRequestIdHeader);
    co_return received;
}

// The plain form: with no time left to report, `remaining_milli` is left out of the object
// altogether rather than written as zero or null.
std::string admission_argument(std::string_view raw_key, std::string_view body, const http::Headers& headers) {
    return admission_argument(raw_key, std::nullopt, "body", body, headers);
}

// The member goes in as a JSON string, not as nested JSON: a body of {"a":1} is written as
// "{\"a\":1}", so the receiver has to parse it a second time. The members are written in call
// order, with the app identity last.
std::string admission_argument(std::string_view raw_key, std::optional<std::uint64_t> remaining_milli,
                               std::string_view member_key, std::string_view member, const http::Headers& headers) {
    encode::ObjectText argument;
    argument.string("raw_key", raw_key);
    if (remaining_milli) argument.unsigned_number("remaining_milli", *remaining_milli);
    argument.string(member_key, member);
    incoming::app_identity_members(argument, headers);
    return std::move(argument).take();
}

asio::awaitable<std::expected<ReceivedAdmission, http::Response>> receive_and_admit(const server::AppState& app,
                                                                                    http::Request& request,
                                                                                    std::string_view method) {
    using Result = std::expected<ReceivedAdmission, http::Response>;
    const http::Headers& headers = request.headers();
    // The body is still on its way, so the key is authenticated first and the client is not made
    // to upload for a key that will be refused. This costs two separate calls, authentication in
    // `receive` and then `admit`.
    if (!request.body_arrived()) {
        auto receiving = receive(app, request);
        auto received = co_await std::move(receiving);
        if (!received) co_return Result(std::unexpect, std::move(received.error()));
        // The argument is a string of its own, so `received` stays whole and can be moved into the
        // result once admission has answered.
        std::string argument = admission_argument(received->raw_key, received->body, headers);
        auto admitting = admit(app, std::string(method), std::move(argument));
        auto reply = co_await std::move(admitting);
        if (!reply) co_return Result(std::unexpect, std::move(reply.error()));
        co_return ReceivedAdmission{std::move(*received), std::move(*reply)};
    }
    Received received;
    received.arrival = route_steps::arrive(app);
    request.set_body_deadline(received.arrival.deadline);
    // This only takes the key from the headers; authentication comes later, together with the
    // admission call. A request without a usable key ends here, before its body is read.
    auto key = incoming::bearer_key(headers);
    if (!key) co_return Result(std::unexpect, respond::error_response(key.error()));
    auto body = co_await route_steps::read_body(request, route_steps::kTextJsonBody);
    if (!body) {
        // The key has not been authenticated yet at this point, so the body's error cannot be
        // answered directly. It goes through `refused_body` with the same key reader, which lets a
        // refused key take precedence over it.
        auto refusing = route_steps::refused_body(app, headers, incoming::bearer_key, std::move(body.error()));
        co_return Result(std::unexpect, respond::error_response(co_await std::move(refusing)));
    }
    received.raw_key = std::move(*key);
    received.body = std::move(body->bytes);
    received.client_request_id = incoming::latin1_header(headers, admission::kClientRequestIdHeader);
    std::string argument = admission_argument(received.raw_key, received.body, headers);
    std::string method_text(method);
    // `received` stays in this coroutine's frame during the wait and is moved from only after the
    // call has answered, so the key passed here remains valid throughout.
    auto calling = route_steps::authenticate_and_call_admission(app, received.raw_key, std::move(method_text),
                                                                std::move(argument), nullptr);
    auto called = co_await std::move(calling);
    if (!called) co_return Result(std::unexpect, respond::error_response(called.error()));
    // Moved in by construction: a move assignment would copy the tree out of its arena.
    co_return ReceivedAdmission{std::move(received), std::move(called->reply)};
}

asio::awaitable<std::expected<boost::json::value, http::Response>> admit(const server::AppState& app,
                                                                        std::string method, std::string argument) {
    // The shared admission step takes an owner lease by reference. These routes hold none, so an
    // empty one is passed.
    std::optional<replay::OwnerLease> no_key;
    auto calling = route_steps::call_admission(app, std::move(method), std::move(argument), no_key, nullptr);
    auto called = co_await std::move(calling);
    if (!called) co_return std::unexpected(respond::error_response(called.error()));
    co_return std::move(called->reply);
}

namespace {

// The served headers (with `trailing` after them) checked, then the attempt settled "completed":
// the headers to answer with, or the answer that ends the request.
asio::awaitable<std::expected<admission::HeaderList, http::Response>> settle_served(
    settlement::AttemptGuard& guard, const Admission& admission, const std::optional<std::string>& client_request_id,
    events::Usage usage, std::size_t route_depth, admission::HeaderList trailing) {
    using Result = std::expected<admission::HeaderList, http::Response>;
    // Checked before settling: a header that cannot be sent must not leave a billed attempt
    // without its answer.
    auto headers = served_headers(admission, route_depth, client_request_id);
    // Trailing headers are added only when the served ones were built; otherwise the first failure
    // is kept and reported below.
    if (headers) {
        for (auto& [name, value] : trailing) {
            if (!http::valid_header_value(value)) {
                // This assignment replaces the header list with an error. The `break` has to
                // follow, because another pass would reach `headers->emplace_back` on an expected
                // that no longer holds a value.
                headers = std::unexpected(errors::Failure::make(errors::FailureClass::internal,
                                                                std::string(waterfall::kWireContractMessage)));
                break;
            }
            headers->emplace_back(std::move(name), std::move(value));
        }
    }
    std::optional<replay::OwnerLease> no_key;
    text_route::CollectedEnd end(guard, no_key, respond::error_response, {}, std::move(usage));
    if (!headers) {
        // Two errors are passed on purpose: the specific failure is for the settlement, while the
        // client gets only the generic internal error.
        auto failing = end.fail(std::move(headers.error()), respond::internal_error());
        co_return Result(std::unexpect, co_await std::move(failing));
    }
    auto settling = end.settle(std::nullopt, false);
    const bool settled = co_await std::move(settling);
    // An attempt that could not be settled is answered with an error even though the provider's
    // answer is at hand: no answer goes out without a recorded settlement.
    if (!settled) co_return Result(std::unexpect, respond::error_response(respond::internal_error()));
    co_return Result(std::move(*headers));
}

}  // namespace

namespace {

// Counts the bytes of a value's compact text without keeping them.
class CountingSink final : public encode::Sink {
public:
    // Reports each write as accepted, so the writer runs to the end and `size` becomes the full
    // length. The count only grows, so use a new sink for each value.
    bool write(std::string_view bytes) override {
        size += bytes.size();
        return true;
    }
    std::size_t size = 0;
};

}  // namespace

asio::awaitable<http::Response> answer(settlement::AttemptGuard& guard, const Admission& admission,
                                       const std::optional<std::string>& client_request_id,
                                       waterfall::single::Served<boost::json::value> served) {
    // Only the usage is moved out of `served`; its body stays in place until the settlement has
    // succeeded and is written out below.
    auto settling = settle_served(guard, admission, client_request_id, std::move(served.usage), served.route_depth, {});
    auto headers = co_await std::move(settling);
    if (!headers) co_return std::move(headers.error());
    // The text sized once before it is written: a large answer (an embedding of many MiB) is
    // then not copied as its text grows, nor left behind in outgrown blocks.
    CountingSink counted;
    // Both passes must write the same value in the same compact form for the reservation to fit,
    // so `served.body` must not change between them. For the body {"a":1} the sink counts 7 and
    // `text` reserves 7 bytes.
    encode::write_json(counted, served.body);
    std::string text;
    text.reserve(counted.size);
    encode::append_json(text, served.body);
    // The tree is dropped as soon as its text exists, so a large answer is not held in both forms
    // while the response is put together.
    served.body = nullptr;
    http::Response response;
    response.status = 200;
    response.headers.append("content-type", "application/json");
    for (auto& [name, value] : *headers) {
        // The attempt is already settled here, so a header that does not pass is left out instead
        // of failing the request.
        if (http::valid_header_name(name) && http::valid_header_value(value))
            response.headers.append(std::move(name), std::move(value));
    }
    response.body = std::move(text);
    co_return response;
}

asio::awaitable<http::Response> answer_bytes(settlement::AttemptGuard& guard, const Admission& admission,
                                             const std::optional<std::string>& client_request_id, events::Usage usage,
                                             std::size_t route_depth, std::string bytes, std::string content_type) {
    admission::HeaderList trailing;
    // The content type comes from the rung, not from a constant, so it travels as a trailing
    // header. An unsendable value is then found while the attempt can still be settled as failed.
    trailing.emplace_back("content-type", std::move(content_type));
    auto settling = settle_served(guard, admission, client_request_id, std::move(usage), route_depth,
                                  std::move(trailing));
    auto headers = co_await std::move(settling);
    if (!headers) co_return std::move(headers.error());
    http::Response response;
    response.status = 200;
    for (auto& [name, value] : *headers) response.headers.append(std::move(name), std::move(value));
    response.body = std::move(bytes);
    co_return response;
}

}  // namespace qvn::single_route
