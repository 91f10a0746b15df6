// The handler of one text route family on a scripted control plane and a scripted attempt
// ladder: the request body the client sends, the ladder's script (what it was given, what it
// hands back in turn), the route state around them, and what the control plane was asked.
#pragma once
#include "admission/admission.hpp"
#include "admission/settlement.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/writer.hpp"
#include "replay/replay.hpp"
#include "routes/route_state.hpp"
#include "rt/semaphore.hpp"
#include "server/incoming.hpp"
#include "support/fake_plane.hpp"
#include "unit/waterfall/relay_test_support.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::test {

// The client's body: the text in pieces of the size the reader asks for, then the end.
class Body final : public http::BodySource {
public:
    explicit Body(std::string text) : text_(std::move(text)) {}
    boost::asio::awaitable<std::expected<std::optional<std::string>, http::BodyError>> next(
        std::size_t max_bytes) override {
        if (done_ >= text_.size()) co_return std::optional<std::string>();
        std::string piece = text_.substr(done_, max_bytes);
        done_ += piece.size();
        co_return std::optional<std::string>(std::move(piece));
    }
    std::optional<std::uint64_t> content_length() const override { return text_.size(); }

private:
    std::string text_;
    std::size_t done_ = 0;
};

// An HTTP/1.1 POST from 203.0.113.5:4000.
inline http::Request post(std::string_view path, std::string body, http::Headers headers) {
    return http::Request("POST", std::string(path), std::move(headers), std::make_shared<Body>(std::move(body)),
                         http::Peer{"203.0.113.5", 4000}, 11);
}

// What the scripted ladder was given for each request, and what it hands back in turn (made
// when it is called; an internal error once the script runs out).
struct LadderScript {
    std::mutex mutex;
    std::deque<std::function<waterfall::LadderResult()>> results;
    std::vector<double> estimated_tokens;
    std::vector<bool> chat_probabilities;
    std::vector<std::optional<std::string>> remember_texts;
    std::vector<std::optional<bool>> responses_preludes;  // none without output guarding
    int calls = 0;
};

// Binds the guard to an attempt, then settles a settled answer the way the ladder does (final)
// or closes an error before handing it back; a committed attempt goes back as it is.
inline boost::asio::awaitable<waterfall::LadderResult> scripted_ladder(std::shared_ptr<LadderScript> script,
                                                                       const waterfall::AttemptContext& context,
                                                                       settlement::AttemptGuard& guard, bool) {
    std::function<waterfall::LadderResult()> make;
    {
        std::lock_guard lock(script->mutex);
        ++script->calls;
        script->estimated_tokens.push_back(context.estimated_input_tokens);
        script->chat_probabilities.push_back(context.chat_probabilities);
        script->remember_texts.push_back(context.remember_text);
        script->responses_preludes.push_back(
            context.output_guardrail ? std::optional<bool>(context.output_guardrail->responses_surface) : std::nullopt);
        if (!script->results.empty()) {
            make = std::move(script->results.front());
            script->results.pop_front();
        }
    }
    waterfall::LadderResult result = make ? make() : std::unexpected(errors::PublicError::internal());
    guard.rebind("att-1");
    if (result && std::holds_alternative<waterfall::SettledAttempt>(*result)) {
        co_await guard.settle(std::string(settlement::kOutcomeCompleted), {}, std::nullopt, std::nullopt, true);
    } else if (!result) {
        guard.disarm_finalized();
    }
    co_return result;
}

// A committed attempt whose relay hands out the events, then the provider body ends.
inline std::unique_ptr<waterfall::CommittedAttempt> committed_with(std::vector<events::Event> events) {
    auto body = std::make_shared<relay::testing::BodyScript>();
    auto committed = std::make_unique<waterfall::CommittedAttempt>();
    committed->relay = std::make_unique<relay::UpstreamRelay>(relay::testing::response_of(body),
                                                              dialects::Dialect::openai_compatible,
                                                              rt::Clock::now() + std::chrono::minutes(10));
    committed->relay->mark_committed();
    committed->relay->queue_events(std::move(events));
    body->end();
    return committed;
}

// The admit reply of an admission with one rung of the given provider, dialect and URL.
inline std::string admission_json(const admission::Admission& admission, std::string_view provider,
                                  std::string_view dialect, std::string_view url) {
    namespace bj = boost::json;
    bj::object rung{{"provider", provider}, {"deployment_id", "dep"}, {"dialect", dialect},    {"url", url},
                    {"headers", bj::object{}}, {"timeout_seconds", 30}, {"idempotency_key", "i"}};
    bj::object value{{"request_id", admission.request_id},
                     {"alias", admission.alias},
                     {"alias_revision_id", admission.alias_revision_id},
                     {"stream", admission.stream},
                     {"include_usage", admission.include_usage},
                     {"exact_model_id", admission.exact_model_id},
                     {"route_reason", admission.route_reason},
                     {"route", bj::array{rung}},
                     {"maximum_total_attempts", 1},
                     {"maximum_same_deployment_attempts", 1}};
    return encode::compact_json(value);
}

// One route family's handler on the plane and the script. The control plane's answers by method
// (`replies`) are scripted before the first call (a test replaces any of them first); later ones
// are added to the plane's script as they come.
struct RouteHarness {
    using Reply = Plane::Reply;
    using Handler = boost::asio::awaitable<http::Response> (*)(text_route::TextRouteState, http::Request);

    Plane plane;
    std::shared_ptr<LadderScript> script = std::make_shared<LadderScript>();
    text_route::TextRouteState state;
    std::map<std::string, Reply> replies;
    Handler handler;

    // `settlements`: the control plane takes every settle; otherwise it refuses each one.
    explicit RouteHarness(Handler route, bool settlements = true, std::size_t permits = 4,
                          Reply authenticate = Reply::text("{}"))
        : handler(route) {
        server::AppState& app = state.app;
        app.bridge = plane.bridge;
        app.admission = rt::Semaphore::create(permits);
        app.in_flight = plane.in_flight;
        app.activity = std::make_shared<std::atomic<std::uint64_t>>(0);
        app.trusted_proxies = std::make_shared<const incoming::TrustedNetworks>(incoming::TrustedNetworks::loopback());
        app.request_timeout = std::chrono::seconds(30);
        state.replay = replay::ReplayStore::create({}, {}, plane.in_flight);
        auto held = script;
        state.acquire = [held](const waterfall::AttemptContext& context, settlement::AttemptGuard& guard,
                               bool input_pending) { return scripted_ladder(held, context, guard, input_pending); };
        replies = {{"authenticate", std::move(authenticate)},
                   {"settle", settlements ? Reply::text("{}") : Reply::error(errors::PublicError::internal())},
                   {"abandon", Reply::text("{}")},
                   {"remember", Reply::text("{}")}};
    }

    bool scripted = false;
    void apply_replies() {
        if (std::exchange(scripted, true)) return;
        for (const auto& [method, reply] : replies) plane.control->script(method, reply);
    }
    void reply(const std::string& method, Reply answer) {
        if (scripted) {
            plane.control->script(method, std::move(answer));
        } else {
            replies[method] = std::move(answer);
        }
    }
    void admit(std::string json) { reply("admit", Reply::text(std::move(json))); }

    // The ladder's next outcomes.
    void settle_with(std::vector<events::Event> events, bool empty_completion = false) {
        push([events, empty_completion]() -> waterfall::LadderResult {
            waterfall::SettledAttempt settled;
            settled.events = events;
            settled.empty_completion = empty_completion;
            return waterfall::Won(std::move(settled));
        });
    }
    void commit_with(std::vector<events::Event> events) {
        push([events]() -> waterfall::LadderResult { return waterfall::Won(committed_with(events)); });
    }
    void refuse_with(errors::PublicError error) {
        push([error]() -> waterfall::LadderResult { return std::unexpected(error); });
    }

    // A task run to its end with the replies scripted.
    template <class T>
    std::expected<T, std::string> run(boost::asio::awaitable<T> task) {
        apply_replies();
        return plane.runtime.block_on(std::move(task));
    }

    // The handler's answer, once the background work it left is done.
    http::Response serve(http::Request request) {
        auto answer = run(handler(state, std::move(request)));
        EXPECT_TRUE(answer.has_value());
        EXPECT_TRUE(plane.settled());
        return std::move(*answer);
    }

    std::vector<std::string> methods() const { return plane.control->methods(); }
    std::vector<std::string> raw(std::string_view method) const {
        std::vector<std::string> out;
        for (const auto& call : plane.control->calls())
            if (call.method == method) out.push_back(call.argument);
        return out;
    }
    std::vector<boost::json::object> arguments(std::string_view method) const {
        std::vector<boost::json::object> out;
        for (const auto& text : raw(method)) out.push_back(boost::json::parse(text).as_object());
        return out;
    }

private:
    void push(std::function<waterfall::LadderResult()> make) {
        std::lock_guard lock(script->mutex);
        script->results.push_back(std::move(make));
    }
};

}  // namespace qvn::test
