/*
 * Runs one attempt on one rung of a route and reports how it ended: committed, failed, to be
 * repeated after a repair, or waiting for a tool search round. run_attempt signs the headers, lets
 * the explicit cache replace the rung, and hands both to Attempt::run, which opens the provider
 * stream. build_relay then wraps the response, and read pulls events from the relay until one
 * decides the outcome. Events that decide nothing are kept in Reading, so that a failure or
 * refusal can still move the request elsewhere before the client has seen output. The guard
 * carries the settlement record and has to match the latest open.
 */
#include "waterfall/ladder/attempt.hpp"

#include "dialects/step.hpp"
#include "events/logprobs.hpp"
#include "failures/open.hpp"
#include "failures/rate_limit_headers.hpp"
#include "failures/stream_errors.hpp"
#include "replay/replay_repair.hpp"
#include "waterfall/ladder/commit.hpp"
#include "waterfall/ladder/dispatch.hpp"
#include "waterfall/ladder/empty.hpp"
#include "waterfall/ladder/fallback_rules.hpp"
#include "waterfall/cache/google_cache.hpp"
#include "waterfall/ladder/logprob_refusals.hpp"
#include "waterfall/relay/relay.hpp"
#include "waterfall/relay/collect.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::waterfall::attempt {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using E = events::Event;
using errors::FailureClass;

constexpr std::string_view kUnsupportedDialectMessage = "gateway engine does not support the resolved provider dialect";
constexpr std::string_view kLogprobsKey = "logprobs";
constexpr std::string_view kTopLogprobsKey = "top_logprobs";
constexpr std::string_view kIncludeKey = "include";
constexpr std::string_view kOutputTextLogprobs = "message.output_text.logprobs";
constexpr double kMinimumWaitSeconds = 0.001;

// The provider refused a parameter the gateway may have added itself.
bool refuses_injected_logprobs(const errors::Failure& failure) {
    // Just these two classes can mean that a parameter was turned down; a timeout or a throttled
    // call says nothing about the log-probabilities.
    if (failure.failure_class != FailureClass::invalid_request &&
        failure.failure_class != FailureClass::unsupported_capability) {
        return false;
    }
    // This rejection has a cause of its own, which asking again without log-probabilities would
    // not cure.
    if (failure.encrypted_content_rejected) return false;
    // A failure that names no parameter counts too, since the added key may be the cause. One that
    // names another parameter, say "temperature", does not, because the plain request would meet
    // it again.
    return !failure.rejected_parameter || *failure.rejected_parameter == kLogprobsKey ||
           *failure.rejected_parameter == kTopLogprobsKey;
}

// Some later rung of the route admits a refusal by its own failover rules.
bool later_rung_admits_refusal(const AttemptContext& context, std::size_t depth) {
    // Keeps the iterator below inside the route. With 3 rungs and depth 2, depth + 1 is 3, so
    // nothing comes later.
    if (depth + 1 >= context.route.size()) return false;
    return std::any_of(context.route.begin() + static_cast<std::ptrdiff_t>(depth + 1), context.route.end(),
                       [](const wire::DeploymentWire& rung) {
                           // The reason is not known before the provider answers, so the name
                           // looked up is "refusal:unspecified". A list with that name or the bare
                           // "refusal" admits it. A rung without a list is unrestricted, not
                           // admitted, and so does not count here.
                           return fallback_rules::rung_eligibility(rung, std::nullopt, FailureClass::refusal) ==
                                  fallback_rules::Eligibility::admitted;
                       });
}

dialects::ChatLogprobs chat_logprobs(const AttemptContext& context, const wire::DeploymentWire& rung, bool injected) {
    // Injection is tested first: the client did not ask for these values, so they must not become
    // events in its answer.
    if (injected) return dialects::ChatLogprobs::retained;
    if (!context.chat_probabilities) return dialects::ChatLogprobs::off;
    const auto* payload = rung.upstream_payload.if_object();
    const auto* asked = payload ? payload->if_contains(kLogprobsKey) : nullptr;
    // Only a real boolean true counts; null, false or a number such as 1 leaves the events off.
    if (asked && asked->is_bool() && asked->get_bool()) return dialects::ChatLogprobs::events;
    return dialects::ChatLogprobs::off;
}

bool keeps_responses_logprobs(const bj::value& payload) {
    const auto* object = payload.if_object();
    if (!object) return false;
    // A present, non-null value is enough, even 0; the include list is then not looked at.
    if (const auto* top = object->if_contains(kTopLogprobsKey); top && !top->is_null()) return true;
    const auto* include = object->if_contains(kIncludeKey);
    const auto* list = include ? include->if_array() : nullptr;
    if (!list) return false;
    return std::any_of(list->begin(), list->end(), [](const bj::value& item) {
        const auto* text = item.if_string();
        return text && *text == kOutputTextLogprobs;
    });
}

// The payload with "logprobs": true added, when the client asked for no log-probabilities.
std::optional<bj::value> injected_payload(const bj::value& payload) {
    const auto* object = payload.if_object();
    // Either key in the payload blocks the injection, even when its value is false or null, so
    // that what the client chose stands.
    if (!object || object->contains(kLogprobsKey) || object->contains(kTopLogprobsKey)) return std::nullopt;
    // Works on a copy, because the untouched payload is needed again if the provider refuses the
    // added key.
    bj::object copy = *object;
    copy[kLogprobsKey] = true;
    return bj::value(std::move(copy));
}

std::optional<std::string> reasoning_route(const wire::DeploymentWire& rung) {
    // When a rung carries both routes, this one wins.
    if (rung.fireworks_reasoning_route_sha256) return rung.fireworks_reasoning_route_sha256;
    return rung.hunyuan_reasoning_route_sha256;
}

Failed opened_failure(errors::Failure failure, std::optional<events::Usage> usage, std::vector<std::string> tool_names,
                      bool repaired) {
    // The opened flag separates these failures from those in run, which are returned without it
    // because the provider's stream did not open.
    return Failed{.usage = std::move(usage),
                  .failure = std::move(failure),
                  .tool_names = std::move(tool_names),
                  .opened = true,
                  .repaired = repaired};
}

// What one read of the provider stream ended with: an outcome, or the provider refused the
// injected log-probabilities and the rung is to be asked again without them.
using ReadEnd = std::optional<AttemptOutcome>;

// The reading state of one open; a re-open starts afresh.
struct Reading {
    // Updated through track_event, as are the tool names, so that a failure or a commit can report
    // what the stream had shown up to then.
    std::optional<events::Usage> usage;
    std::vector<std::string> tool_names;
    commit::PrivateReasoning reasoning;
    // Events that sort_event chose to withhold. They later go out with a commit, a failure or the
    // settlement, or are cleared.
    commit::Withheld withheld;
    // Set by the first event that is not a failure, whether or not it holds text. From then on a
    // refusal of the injected parameter no longer leads to a new open.
    bool seen_output = false;
};

// One attempt from the open on; the references belong to run_attempt's frame, which awaits
// every step in place.
class Attempt {
public:
    // The deadlines start counting here, after run_attempt has signed the headers and tried the
    // cache, so that work does not use up the first-byte wait, though pre_first_byte_deadline
    // still caps it. Refusal failover is possible when the context allows it or a later rung lists
    // refusals.
    Attempt(const AttemptContext& context, settlement::AttemptGuard& guard, const wire::DeploymentWire& rung,
            dialects::Dialect dialect, std::size_t depth, std::span<const tool_search::ToolSearchRound> rounds,
            replay_repair::AttemptRepair& repair)
        : context_(context),
          guard_(guard),
          rung_(rung),
          dialect_(dialect),
          depth_(depth),
          rounds_(rounds),
          repair_(repair),
          idle_(rung.idle_timeout()),
          deadlines_(attempt_deadlines(context, rung, context.now())),
          refusal_failover_possible_(context.refusal_failover || later_rung_admits_refusal(context, depth)) {}

    asio::awaitable<AttemptOutcome> run(dispatch::Headers headers, bool cache_retry);

private:
    std::unique_ptr<relay::UpstreamRelay> build_relay(upstream::engine::Response response,
                                                      settlement::observation::Observation observation, bool injected);
    asio::awaitable<ReadEnd> read(std::unique_ptr<relay::UpstreamRelay> relay, bool injected);
    asio::awaitable<AttemptOutcome> on_terminal(Reading& reading, std::unique_ptr<relay::UpstreamRelay> relay,
                                                E terminal);
    AttemptOutcome commit_with(Reading& reading, std::unique_ptr<relay::UpstreamRelay> relay, E committing);
    bool in_stream_logprob_refusal(const Reading& reading, bool injected, const std::optional<events::Usage>& usage,
                                   const errors::Failure& failure) const;
    // Gives a second open the full first-byte and first-token waits again; run still bounds the
    // header wait by the request's deadline.
    void renew_deadlines() { deadlines_ = attempt_deadlines(context_, rung_, context_.now()); }

    const AttemptContext& context_;
    settlement::AttemptGuard& guard_;
    const wire::DeploymentWire& rung_;
    dialects::Dialect dialect_;
    std::size_t depth_;
    std::span<const tool_search::ToolSearchRound> rounds_;
    replay_repair::AttemptRepair& repair_;
    rt::Duration idle_;
    Deadlines deadlines_;
    bool refusal_failover_possible_;
    // True between a refusal of the injected parameter and the first sign that the rung answers
    // without it.
    bool logprobs_refused_ = false;
    // Copied into the failures and commits of an opened stream, to tell that the provider accepted
    // a stripped payload.
    bool repaired_ = false;
};

asio::awaitable<AttemptOutcome> Attempt::run(dispatch::Headers headers, bool cache_retry) {
    // True when the request is built from the payload and not from the raw upstream body. A
    // stripped payload takes the place of the raw body, so it counts as JSON too. Keys can be
    // added only in this form.
    const bool json_body = repair_.stripped() || !rung_.upstream_body;
    // The last condition reads what read recorded: a rung that answered only once the parameter
    // was left out is not asked for it again.
    bool inject = context_.logprob_capture && rung_.capture_logprobs && !rung_.billing_customer_managed &&
                  dialect_ == dialects::Dialect::openai_compatible && json_body &&
                  !capture::logprobs::refused(capture::logprobs::rung_key(rung_));
    // The injected body differs from the plain one, so it gets its own key. With a shared key, a
    // provider could take the plain request that follows a refusal for a repeat of the refused
    // one.
    std::string injected_key = rung_.idempotency_key + std::string(capture::logprobs::kInjectedKeySuffix);

    // Runs at most twice. A second pass comes only after an injected open was refused, and by then
    // inject is false, so the same failure on the second pass ends the attempt.
    for (;;) {
        // The calls before the open (signing, the explicit cache) may have used the request's
        // time up: nothing is dialled past its deadline.
        if (context_.now() >= context_.request_deadline) {
            co_return Failed{.failure = errors::Failure::execution_deadline()};
        }
        // A fresh record for this open, keeping when the request and its first attempt began.
        const auto previous = guard_.observation().snapshot();
        settlement::observation::Observation observation(previous.started_at, previous.started);
        guard_.install_observation(observation);

        const auto now = context_.now();
        // The nearer limit wins: with 30 seconds left for the request and 10 until the first-byte
        // deadline, the headers get 10.
        const auto header_timeout =
            std::min(rt::remaining(context_.request_deadline, now), rt::remaining(deadlines_.first_byte, now));

        // The headers are copied, not moved, because a second pass sends them again. The payload
        // is only lent: repair_ lives in run_attempt's frame and so outlasts the open.
        upstream::OpenRequest request{.url = rung_.url,
                                      .headers = headers,
                                      .idempotency_key = rung_.idempotency_key,
                                      .payload = nullptr,
                                      .raw_body = std::nullopt,
                                      .dialect = dialect_,
                                      .streamed = context_.streamed,
                                      .borrowed_payload = &repair_.payload()};
        bool injected = false;
        if (inject) {
            // When the payload already has one of the keys, nothing is added and the request keeps
            // the rung's own idempotency key.
            if (auto with_logprobs = injected_payload(repair_.payload())) {
                request.payload = std::move(*with_logprobs);
                request.borrowed_payload = nullptr;
                request.idempotency_key = injected_key;
                injected = true;
            }
        }
        // The raw body still holds what the repair took out, so it is left off after a strip. It
        // cannot override an injected payload either: injection needs a stripped payload or a rung
        // without a raw body.
        if (!repair_.stripped()) request.raw_body = rung_.upstream_body;

        upstream::SentOpen opened;
        {
            // The block bounds the life of the mark. When the open reports that nothing was sent,
            // the mark is withdrawn, so that a request that did not leave is not taken for a
            // dispatched one.
            settlement::DispatchMark dispatched(guard_);
            auto opening = upstream::open_stream_sent(header_timeout, *context_.upstream_client, std::move(request));
            opened = co_await std::move(opening);
            if (!opened.sent) dispatched.withdraw();
        }

        if (!opened.result) {
            errors::Failure failure = std::move(opened.result.error());
            // Tested before the repair: the gateway's own addition is the first suspect, and the
            // payload should not be altered for it.
            if (injected && refuses_injected_logprobs(failure)) {
                logprobs_refused_ = true;
                inject = false;
                renew_deadlines();
                continue;
            }
            if (repair_.repair_after(failure)) co_return RepairRetry{.failure = std::move(failure)};
            // cache_retry is set only when the rung runs on an automatic cache. These classes may
            // then stem from the cached form of the request, so the attempt ends as one to repeat
            // and not as a failure of the rung.
            if (cache_retry && (failure.failure_class == FailureClass::invalid_request ||
                                failure.failure_class == FailureClass::unsupported_capability ||
                                failure.failure_class == FailureClass::provider_not_found)) {
                // On a cached rung, "not found" need not mean the model. Relabelled, the retry
                // carries invalid_request or unsupported_capability and does not report the
                // provider's resource as missing.
                if (failure.failure_class == FailureClass::provider_not_found) {
                    failure.failure_class = FailureClass::invalid_request;
                }
                co_return RepairRetry{.failure = std::move(failure)};
            }
            // The credential belongs to the customer here, so the failure is recast with the
            // provider's name. build_relay gives the guard the same provider for the stream.
            if (rung_.billing_customer_managed) {
                failure = stream_errors::customer_credential_failure(std::move(failure), rung_.provider);
            }
            co_return Failed{.failure = std::move(failure)};
        }

        upstream::engine::Response response = std::move(*opened.result);
        guard_.mark_opened();
        repair_.mark_accepted();
        repaired_ = repair_.stripped();
        // Has to come before build_relay, which takes the response and its headers away.
        guard_.rate_limit_headers() =
            rate_limit_headers::harvest_rate_limit_headers(rate_limit_headers::HeaderList(response.headers.entries()));

        auto relay = build_relay(std::move(response), std::move(observation), injected);
        auto reading = read(std::move(relay), injected);
        auto end = co_await std::move(reading);
        if (end) co_return std::move(*end);

        // The provider refused the injected log-probabilities before anything else: asked again
        // without them, as if this open had not happened.
        logprobs_refused_ = true;
        inject = false;
        // Undoes what the refused open left on the guard. Without the reset of first_token_at,
        // read would keep the old time, as it fills that field only while it is empty.
        guard_.clear_opened();
        guard_.first_token_at().reset();
        guard_.rate_limit_headers().reset();
        renew_deadlines();
    }
}

std::unique_ptr<relay::UpstreamRelay> Attempt::build_relay(upstream::engine::Response response,
                                                           settlement::observation::Observation observation,
                                                           bool injected) {
    dialects::Settings settings;
    if (!rung_.model_id.empty()) settings.mask_keep_list.push_back(rung_.model_id);
    settings.keep_responses_logprobs = keeps_responses_logprobs(rung_.upstream_payload);
    settings.chat_logprobs = chat_logprobs(context_, rung_, injected);
    std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities;
    if (injected) {
        // One object with two holders: the settings pass it to the normalizer, which fills it, and
        // the relay's source reads it for capture. It is activated before either gets it.
        probabilities = std::make_shared<capture::logprobs::ChatProbabilities>();
        probabilities->activate();
        settings.chat_probabilities = probabilities;
    }
    settings.cache_writes_within_reads =
        dialect_ == dialects::Dialect::openai_compatible && rung_.cache_writes_within_reads;
    if (dialect_ == dialects::Dialect::gemini_generate_content) {
        settings.explicit_cache_writes = rung_.created_cache_token_count;
    }
    auto relay = relay::UpstreamRelay::new_with_reasoning_content_route(
        std::move(response), dialect_, deadlines_.first_token, reasoning_route(rung_), std::move(settings),
        context_.clock);

    // An image can arrive as one very large event, so the budget is raised before the first read.
    // It applies to server-sent events only; other framings keep theirs.
    if (rung_.image_output &&
        relay->frame_decoder().framing() == dialects::FrameDecoder::Framing::server_sent_events) {
        relay->frame_decoder().raise_event_budget_for_images();
    }
    relay->set_observation(std::move(observation));
    // Injected log-probabilities are for capture only, never for the client's answer: the
    // normalizer keeps them aside and the relay hands them to capture.
    if (injected) {
        relay->set_logprobs_injected();
        relay->set_logprob_source(relay::chat_probabilities_source(std::move(probabilities)));
    }

    auto& guard = relay->guard();
    std::vector<std::string> stops;
    for (const auto& stop : rung_.stop_sequences) {
        // An empty stop string would match at any point of the text. When no other string is left,
        // the stop guard is not set up at all.
        if (!stop.empty()) stops.push_back(stop);
    }
    if (!stops.empty()) guard.stop_guard.emplace(std::move(stops));
    if (rung_.serialize_tool_calls) guard.tool_serializer.emplace();
    guard.native_tool_inverter.map = rung_.native_tool_translation;
    std::optional<std::string_view> search_tool;
    if (context_.tool_search) search_tool = context_.tool_search->tool_name;
    guard.tool_search_withholder.set_tool_name(search_tool);
    if (rung_.billing_customer_managed) guard.customer_credential = rung_.provider;
    return relay;
}

bool Attempt::in_stream_logprob_refusal(const Reading& reading, bool injected,
                                        const std::optional<events::Usage>& usage,
                                        const errors::Failure& failure) const {
    // The rung is asked again only while nothing would be lost by it: no output seen, no usage
    // reported and nothing withheld. Otherwise the failure stands like any other.
    return injected && !reading.seen_output && !usage && reading.withheld.empty() &&
           refuses_injected_logprobs(failure);
}

asio::awaitable<ReadEnd> Attempt::read(std::unique_ptr<relay::UpstreamRelay> relay, bool injected) {
    Reading reading;
    for (;;) {
        // What the relay gives without waiting is taken without a coroutine of its own.
        std::optional<relay::NextEvent> ready =
            relay->poll_next_event(context_.request_deadline, idle_, guard_.started());
        // An empty result from the poll means that the relay has to wait, and only then is a
        // coroutine paid for. Both calls take the same limits.
        if (!ready) ready = co_await relay->next_event(context_.request_deadline, idle_, guard_.started());
        relay::NextEvent& next = *ready;
        // The result has three cases: an error from the relay, no event because the stream ended,
        // or an event to sort.
        if (!next) {
            auto usage = relay->usage_before_failure(reading.usage);
            if (in_stream_logprob_refusal(reading, injected, usage, next.error())) co_return std::nullopt;
            co_return opened_failure(std::move(next.error()), std::move(usage), std::move(reading.tool_names),
                                     repaired_);
        }
        if (!*next) {
            auto failure =
                errors::Failure::make(FailureClass::malformed_response, std::string(dialects::kNoTerminalMessage));
            // A stream that breaks off without a terminal event says nothing against the request
            // itself, so both the same deployment and another rung may try it.
            failure.retryable_same_deployment = true;
            failure.failover_eligible = true;
            co_return opened_failure(std::move(failure), relay->usage_before_failure(reading.usage),
                                     std::move(reading.tool_names), repaired_);
        }
        E event = std::move(**next);

        if (!event.is<E::Failed>()) {
            reading.seen_output = true;
            // The rung answered without the parameter it refused: later attempts leave it out.
            if (logprobs_refused_) {
                logprobs_refused_ = false;
                // Recorded only now because the first refusal may have had another cause: if the
                // plain request fails as well before any other event, nothing is recorded and
                // later attempts may inject again.
                capture::logprobs::record_refused(capture::logprobs::rung_key(rung_));
            }
        }
        relay::track_event(event, reading.usage, reading.tool_names);
        if (!guard_.first_token_at()) guard_.first_token_at() = relay->first_output_at();

        // The choice depends on the reasoning held so far and on whether a refusal could still go
        // to another rung. The commit, terminal and failed cases end the read; the others go on to
        // the next event, except a withhold that finds no room.
        switch (commit::sort_event(event, reading.reasoning.held, refusal_failover_possible_,
                                   rung_.reasoning_output_exposed)) {
            case commit::Sorting::commit: co_return commit_with(reading, std::move(relay), std::move(event));
            case commit::Sorting::withhold:
                if (!reading.withheld.fits(event)) {
                    // With no room left, a refusal can no longer be kept back, so it is committed
                    // and the chance to fail over is given up. Without a refusal, the response is
                    // treated as over the limit and fails.
                    if (reading.withheld.any_refusal() || logprobs::is_refusal(event)) {
                        co_return commit_with(reading, std::move(relay), std::move(event));
                    }
                    co_return opened_failure(dialects::malformed(dialects::kResponseLimitMessage), reading.usage,
                                             std::move(reading.tool_names), repaired_);
                }
                reading.withheld.push(std::move(event));
                break;
            case commit::Sorting::hold:
                reading.reasoning.hold(event);
                // Held reasoning shows that the model is at work, so the first-token wait ends
                // although nothing has been committed.
                relay->guard().awaiting_first_token = false;
                break;
            case commit::Sorting::merge:
                reading.reasoning.merge(event);
                relay->guard().awaiting_first_token = false;
                break;
            case commit::Sorting::drop: break;
            case commit::Sorting::terminal: {
                // The relay is moved away, so the loop cannot go on after this. reading is passed
                // by reference and stays alive because the call is awaited in this frame.
                auto ending = on_terminal(reading, std::move(relay), std::move(event));
                co_return co_await std::move(ending);
            }
            case commit::Sorting::failed: {
                errors::Failure& failure = event.get_if<E::Failed>()->failure;
                auto usage = relay->usage_before_failure(reading.usage);
                if (in_stream_logprob_refusal(reading, injected, usage, failure)) co_return std::nullopt;
                // Once a refusal is withheld, the stream has in effect given its answer, so no
                // repair is tried for a failure that follows it.
                if (!reading.withheld.any_refusal() && repair_.repair_after(failure)) {
                    co_return RepairRetry{std::move(usage), failure, std::move(reading.tool_names)};
                }
                std::vector<E> events;
                // A refusal text cut short by another failure may still be wanted, so it travels
                // with the outcome: two withheld text events and a transport failure give three
                // events, the failure last. A failure that is itself a refusal drops them.
                if (reading.withheld.any_refusal_text() && failure.failure_class != FailureClass::refusal) {
                    events = reading.withheld.take();
                    // Copied, not moved, because failure still refers into event and is used
                    // below.
                    events.push_back(event);
                } else {
                    reading.withheld.clear();
                }
                Failed failed = opened_failure(failure, std::move(usage), std::move(reading.tool_names), repaired_);
                failed.events = std::move(events);
                // Carries the context's own setting, not refusal_failover_possible_, which also
                // counts the lists of later rungs.
                failed.refusal_failover = failure.failure_class == FailureClass::refusal && context_.refusal_failover;
                co_return failed;
            }
        }
    }
}

asio::awaitable<AttemptOutcome> Attempt::on_terminal(Reading& reading, std::unique_ptr<relay::UpstreamRelay> relay,
                                                     E terminal) {
    // Lives inside the relay, so it must not be used once the relay has been moved or reset
    // further down.
    auto& withholder = relay->guard().tool_search_withholder;
    // Reasoning content the client sees once the turn commits: the terminal releases it.
    if (reading.reasoning.holds_reasoning_content() && !withholder.holds_calls()) {
        co_return commit_with(reading, std::move(relay), std::move(terminal));
    }
    // The stream ended with the refusal still withheld, so the refusal was the answer. It is
    // dropped and reported as a failure, which lets another rung be tried.
    if (reading.withheld.any_refusal()) {
        reading.withheld.clear();
        Failed failed = opened_failure(dialects::refusal_failure(), reading.usage, std::move(reading.tool_names),
                                       repaired_);
        failed.refusal_failover = context_.refusal_failover;
        co_return failed;
    }
    const bool completed = terminal.is<E::Completed>();
    if (completed || terminal.is<E::CompletedAtStopSequence>()) {
        // Tested before the withheld calls are taken: after an overflow they are not complete, and
        // a search round built on them would run with calls missing.
        if (withholder.overflowed()) {
            co_return opened_failure(tool_search::withheld_overflow_failure(), reading.usage,
                                     std::move(reading.tool_names), repaired_);
        }
        if (withholder.has_withheld()) {
            co_return SearchRoundNeeded{reading.usage, withholder.take_withheld(), std::move(reading.tool_names)};
        }
    }
    // Getting here means that no visible output was committed. A stop at a stop sequence skips
    // these checks, since an answer cut at its very start is rightly empty.
    if (completed) {
        if (reading.usage) {
            const auto& usage = *reading.usage;
            // Tokens that were counted but led to nothing visible make the completion a failed
            // one: 0 output and 12 reasoning tokens fail, while 0 or absent for both goes on to
            // the settlement as completed.
            if (usage.output_tokens.value_or(0) != 0 || usage.reasoning_tokens.value_or(0) != 0) {
                co_return opened_failure(empty::empty_completion_failure(rung_.image_output), reading.usage,
                                         std::move(reading.tool_names), repaired_);
            }
        } else if (!context_.accepts_empty_completion) {
            co_return opened_failure(empty::empty_completion_failure(rung_.image_output), reading.usage,
                                     std::move(reading.tool_names), repaired_);
        } else {
            // Without usage it cannot be told whether the model produced anything, so a caller
            // that accepts empty answers gets an incomplete ending and not a completed one.
            terminal = E::Incomplete{};
        }
    }
    // There is no output for the held reasoning to go with, so it is not settled.
    reading.reasoning.held.reset();
    // The provider's transport closes before the settlement.
    relay.reset();
    // rounds_ is only a view of the caller's rounds, and the settlement takes a list of its own.
    std::vector<tool_search::ToolSearchRound> rounds(rounds_.begin(), rounds_.end());
    auto settling = empty::settle_output_less(std::move(reading.usage), reading.withheld.take(),
                                              std::move(reading.tool_names), std::move(terminal), context_, guard_,
                                              std::move(rounds), depth_, repaired_);
    co_return co_await std::move(settling);
}

AttemptOutcome Attempt::commit_with(Reading& reading, std::unique_ptr<relay::UpstreamRelay> relay, E committing) {
    // Read first, because the next statements move the committing event away and clear the
    // withheld ones.
    const bool refusal = reading.withheld.any_refusal_text() || commit::has_refusal_text(committing);
    // Joins the held reasoning, the withheld events and the committing event into what the client
    // gets first. The exchange leaves held empty, and usage is still needed here, so it is moved
    // only further down.
    auto prefix = commit::PrivateReasoning::prefix(std::exchange(reading.reasoning.held, std::nullopt),
                                                   reading.withheld.events(), std::move(committing), reading.usage);
    reading.withheld.clear();
    relay->mark_committed();
    // Has to be read while relay still owns the guard; two lines later the relay belongs to the
    // committed attempt.
    const bool search_pending = relay->guard().tool_search_withholder.holds_calls();
    auto committed = std::make_unique<CommittedAttempt>();
    committed->relay = std::move(relay);
    committed->usage = std::move(reading.usage);
    committed->prefix = std::move(prefix);
    committed->tool_names = std::move(reading.tool_names);
    committed->depth = depth_;
    committed->refusal = refusal;
    committed->repaired = repaired_;
    committed->search_pending = search_pending;
    committed->idle_timeout = idle_;
    return committed;
}

}  // namespace

Deadlines attempt_deadlines(const AttemptContext& context, const wire::DeploymentWire& rung, rt::Instant now) {
    // The estimate in millions of tokens, with a negative one taken as zero. For 500,000 tokens, a
    // rate of 20 and a base of 10 seconds, the wait is 10 + 20 * 0.5 = 20 seconds. The rung's own
    // rate and bases go before those of the context.
    const double tokens = std::max(context.estimated_input_tokens, 0.0) / 1'000'000.0;
    const double rate = rung.time_to_first_byte_seconds_per_million_input_tokens.value_or(
        context.first_byte_seconds_per_million_input_tokens);
    auto deadline = [&](double base) {
        double seconds = base + rate * tokens;
        if (!(seconds >= kMinimumWaitSeconds)) seconds = kMinimumWaitSeconds;  // NaN too
        auto at = rt::deadline_after(rt::seconds_saturating(seconds), now);
        // Caps both deadlines, the first token's too. It comes after the minimum wait, so it can
        // leave less than that: a cap 15 seconds away cuts a wait of 20 to 15.
        if (context.pre_first_byte_deadline && *context.pre_first_byte_deadline < at) {
            at = *context.pre_first_byte_deadline;
        }
        return at;
    };
    const double byte_base = rung.time_to_first_byte_base_seconds.value_or(rt::to_seconds(context.first_byte_timeout));
    const double token_base =
        rung.time_to_first_token_base_seconds.value_or(rt::to_seconds(context.first_token_timeout));
    return Deadlines{.first_byte = deadline(byte_base), .first_token = deadline(token_base)};
}

namespace {

// The rung as the explicit cache leaves it, null to run on the rung as given. A coroutine of its
// own, so that a cached rung is not held in every attempt's frame.
asio::awaitable<std::expected<std::unique_ptr<wire::DeploymentWire>, errors::Failure>> cached_rung(
    const AttemptContext& context, const wire::DeploymentWire& wire, std::shared_ptr<rt::TaskCounter> in_flight) {
    auto wall = google_cache::Clocks::system().wall;
    // The cache gets the context's clock for elapsed time, so that its deadline is measured on the
    // same clock as the attempt's; only the wall time comes from the system.
    google_cache::Clocks clocks{std::move(wall), [clock = context.clock] { return clock->now(); }};
    google_cache::Services services{context.upstream_client, context.bridge, in_flight};
    auto caching = google_cache::execute(context.request_deadline, wire, context.request_id, std::move(services), false,
                                         std::move(clocks));
    auto cache = co_await std::move(caching);
    if (!cache) {
        // An automatic cache is a mere saving, so its failure is swallowed and the rung runs
        // uncached. A cache that is not automatic fails the attempt.
        if (!wire.automatic_cache) co_return std::unexpected(std::move(cache.error()));
        co_return nullptr;
    }
    if (!*cache) co_return nullptr;
    co_return std::make_unique<wire::DeploymentWire>(std::move(**cache));
}

}  // namespace

asio::awaitable<AttemptOutcome> run_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                            const wire::DeploymentWire& wire,
                                            std::optional<boost::json::value>& repaired_payload, std::size_t depth,
                                            std::span<const tool_search::ToolSearchRound> rounds,
                                            bool reasoning_repair) {
    const auto dialect = dialects::Dialect::from_str(wire.dialect);
    if (!dialect) {
        co_return Failed{
            .failure = errors::Failure::make(FailureClass::internal, std::string(kUnsupportedDialectMessage))};
    }
    // Only a request built without its server's client or bridge gets here.
    if (!context.upstream_client || !context.bridge) co_return Internal{};

    // The headers are signed for the rung as given, before the cache has had a chance to replace
    // it.
    auto signing = dispatch::dispatch_headers(context.bridge, context.request_id, wire);
    auto headers = co_await std::move(signing);
    if (!headers) co_return Failed{.failure = std::move(headers.error())};

    // Repeats after a repair, payloads already repaired and tool search turns are flagged here, so
    // that may_apply can keep the cache out of them.
    const bool skip_cache = reasoning_repair || repaired_payload.has_value() || context.tool_search != nullptr;
    // Owned by this frame because rung below may refer to it; it has to outlast the attempt, which
    // keeps that reference.
    std::unique_ptr<wire::DeploymentWire> overlay;
    if (google_cache::may_apply(wire, skip_cache)) {
        auto caching = cached_rung(context, wire, guard.in_flight());
        auto cached = co_await std::move(caching);
        if (!cached) co_return Failed{.failure = std::move(cached.error())};
        overlay = std::move(*cached);
    }
    // False when the cache gave no overlay, so a failure that would be repeated on a cached rung
    // is final on a plain one.
    const bool cache_retry = overlay && overlay->automatic_cache;
    const wire::DeploymentWire& rung = overlay ? *overlay : wire;

    // Remembered payloads age on the context's clock.
    replay_repair::RepairContext repair_context{nullptr, [clock = context.clock] { return clock->now(); }};
    // Built on rung and not on wire, so that a repair starts from the payload in use, cached or
    // not. repaired_payload belongs to the caller and outlasts this run.
    replay_repair::AttemptRepair repair(context.repair_scope, context.request_id, rung, repaired_payload,
                                        reasoning_repair, std::move(repair_context));
    Attempt attempt(context, guard, rung, *dialect, depth, rounds, repair);
    auto running = attempt.run(std::move(*headers), cache_retry);
    co_return co_await std::move(running);
}

}  // namespace qvn::waterfall::attempt
