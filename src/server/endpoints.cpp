/*
 * Answers the operational routes, mostly by relaying a bridge method. A handler first builds the
 * method's JSON argument, refusing a bad key before the bridge is called, then hands over to
 * relay_json, which sends the whole reply on as compact JSON, or relay_text, which sends one
 * string member of it. A failed call is answered with the bridge's own error; a reply of the wrong
 * shape is written to the diagnostics and the client gets a plain internal error. Liveness and the
 * fallback answer without the bridge.
 */
#include "server/incoming.hpp"
#include "server/respond.hpp"
#include "server/endpoints.hpp"

#include "json/writer.hpp"
#include "json/reader.hpp"
#include "json/fault.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace qvn::server {
namespace {

http::Response status_body(std::uint16_t status, std::string_view value) {
    boost::json::object body;
    body["status"] = value;
    return respond::json_response(status, body);
}

std::string key_argument(const std::string& key) {
    encode::ObjectText argument;
    argument.string("raw_key", key);
    return std::move(argument).take();
}

// A host answers these calls with the same text call after call (a models list rarely
// changes), so each thread keeps, per method, its last answer and the compact JSON it was
// rewritten to: a repeated answer is neither parsed nor written again. Answers larger than this
// are not kept.
constexpr std::size_t kRememberedAnswerLimit = 64 * 1024;

// `compact` belongs to exactly this `answer`, so the two are replaced together.
struct RewrittenAnswer {
    std::string method;
    std::string answer;
    std::string compact;
};

// Not a coroutine: the thread_local is the one of the thread running the call.
std::optional<std::string> compact_answer(std::string_view method, const std::string& answer) {
    // Four methods come through relay_json, so a linear search is enough. Usage and model replies
    // for different keys share their method's one entry and replace each other.
    thread_local std::vector<RewrittenAnswer> remembered;  // one entry per method relayed here
    auto it = std::find_if(remembered.begin(), remembered.end(),
                           [&](const RewrittenAnswer& entry) { return entry.method == method; });
    // The whole answer is compared, so a reply that differs in one byte is rewritten and a stale
    // text is not served. The bridge has been called by now; only the parse and the write are
    // saved.
    if (it != remembered.end() && it->answer == answer) return it->compact;
    auto parsed = json::parse_lenient(answer);
    // An unreadable answer leaves the remembered entry as it was.
    if (!parsed) {
        json::write_refused_reply(method, json::unreadable(std::move(parsed.error().message)));
        return std::nullopt;
    }
    std::string compact = encode::compact_json(*parsed);
    // Measured on the answer as received: 65536 bytes are kept, 65537 are not. The method's older
    // entry goes too, so the thread does not hold on to a text the method has moved past.
    if (answer.size() > kRememberedAnswerLimit) {
        if (it != remembered.end()) remembered.erase(it);
        return compact;
    }
    // Inserting may move the vector's storage, so the iterator is taken anew from insert. The
    // method is copied because the view may end with the call.
    if (it == remembered.end()) it = remembered.insert(remembered.end(), RewrittenAnswer{std::string(method), {}, {}});
    it->answer = answer;
    it->compact = compact;
    return compact;
}

// Calls the method and relays its reply re-written as compact JSON.
boost::asio::awaitable<http::Response> relay_json(AppState& state, std::string method, std::string argument) {
    // `method` is passed as a copy since it is needed again below, while the argument is moved.
    // The state reference holds across the suspension because the handler that owns the state
    // awaits this coroutine.
    auto answer = co_await state.bridge->call(method, std::move(argument));
    if (!answer) co_return respond::error_response(answer.error());
    auto body = compact_answer(method, *answer);
    if (!body) co_return respond::error_response(respond::internal_error());
    co_return http::Response::with_body(200, "application/json", std::move(*body));
}

// Calls the method and answers the text of one string member of its reply.
boost::asio::awaitable<http::Response> relay_text(AppState& state, std::string method, std::string argument,
                                                  std::string_view member, std::string_view content_type) {
    // The two views are held across this suspension too, so callers must pass text that outlives
    // the call; those here pass literals.
    auto answer = co_await state.bridge->call(method, std::move(argument));
    if (!answer) co_return respond::error_response(answer.error());
    auto parsed = json::parse_lenient(*answer);
    if (!parsed) {
        json::write_refused_reply(method, json::unreadable(std::move(parsed.error().message)));
        co_return respond::error_response(respond::internal_error());
    }
    // Has to precede get_object, which requires the value to be an object.
    if (!parsed->is_object()) {
        json::write_refused_reply(method, json::fault_at("", "expected an object"));
        co_return respond::error_response(respond::internal_error());
    }
    const auto* text = parsed->get_object().if_contains(member);
    if (!text || !text->is_string()) {
        // The null pointer tells an absent member from one of another type, and the diagnostic
        // says which it was.
        json::write_refused_reply(method, json::fault_at(member, text ? "expected a string" : "missing"));
        co_return respond::error_response(respond::internal_error());
    }
    co_return respond::text_response(200, content_type, std::string(text->get_string()));
}

}  // namespace

// The presence test comes first because bearer_key treats an absent header as an error. A header
// that is present but malformed, such as "Basic x", does not fall back to the anonymous argument.
std::expected<std::string, errors::PublicError> usage_argument(const http::Headers& headers) {
    if (!headers.contains("authorization")) return std::string("{}");
    auto key = incoming::bearer_key(headers);
    if (!key) return std::unexpected(key.error());
    return key_argument(*key);
}

// Asks nothing of the bridge, so it says only that the server can run a handler.
boost::asio::awaitable<http::Response> health_live(AppState, http::Request) { co_return status_body(200, "live"); }

boost::asio::awaitable<http::Response> health_ready(AppState state, http::Request) {
    auto answer = co_await state.bridge->call(std::string(kReadinessMethod), "{}");
    // Ready means the exact text `true`. A failed call and every other reply, even `true` with a
    // blank around it, give the 503, and the bridge's error is not shown.
    if (answer && *answer == "true") co_return status_body(200, "ready");
    co_return status_body(503, "not_ready");
}

boost::asio::awaitable<http::Response> metrics_json(AppState state, http::Request) {
    co_return co_await relay_json(state, std::string(kMetricsJsonMethod), "{}");
}

// The method replies with an object whose `text` member is the page; the content type is that of
// the Prometheus text format.
boost::asio::awaitable<http::Response> metrics_text(AppState state, http::Request) {
    co_return co_await relay_text(state, std::string(kMetricsTextMethod), "{}", "text",
                                  "text/plain; version=0.0.4; charset=utf-8");
}

boost::asio::awaitable<http::Response> usage_json(AppState state, http::Request request) {
    auto argument = usage_argument(request.headers());
    if (!argument) co_return respond::error_response(argument.error());
    co_return co_await relay_json(state, std::string(kUsageJsonMethod), std::move(*argument));
}

boost::asio::awaitable<http::Response> usage_page(AppState state, http::Request request) {
    auto argument = usage_argument(request.headers());
    if (!argument) co_return respond::error_response(argument.error());
    co_return co_await relay_text(state, std::string(kUsagePageMethod), std::move(*argument), "html",
                                  "text/html; charset=utf-8");
}

// Unlike usage, there is no anonymous form: without a key the answer is the 401. Only the header's
// form is checked here, and the key itself goes to the method.
boost::asio::awaitable<http::Response> models(AppState state, http::Request request) {
    auto key = incoming::bearer_key(request.headers());
    if (!key) co_return respond::error_response(key.error());
    co_return co_await relay_json(state, std::string(kModelsMethod), key_argument(*key));
}

boost::asio::awaitable<http::Response> model_detail(AppState state, http::Request request) {
    auto key = incoming::bearer_key(request.headers());
    if (!key) co_return respond::error_response(key.error());
    encode::ObjectText argument;
    // An absent path parameter is sent as an empty model id, not refused here.
    argument.string("raw_key", *key).string("model_id", request.path_param("model_id").value_or(""));
    co_return co_await relay_json(state, std::string(kModelDetailMethod), std::move(argument).take());
}

boost::asio::awaitable<http::Response> unknown_route(AppState state, http::Request) {
    // Atomic because the counter is shared by all clones of the state. The other handlers here
    // leave it alone, so health probes and metrics scrapes do not count as activity.
    state.activity->fetch_add(1);
    co_return respond::error_response(
        errors::PublicError::make(404, "unknown_route", kUnknownRouteMessage, "invalid_request_error"));
}

}  // namespace qvn::server
