/*
 * Turns an upstream HTTP answer with an error status into a Failure, first from the status and
 * headers alone, then more precisely from the error body where reads_error_body asks for it.
 * non_success_failure drives the steps: it gathers the rate-limit facts, builds the base failure,
 * reads the body within a time limit and hands everything to refine_failure. That function tests
 * the body in a fixed order, and the first match decides the failure class. When nothing matches,
 * the base failure comes back, for a rejected request with its parameter and detail filled in. A
 * body that is late, broken, too large or not valid UTF-8 counts as no body.
 */
#include "failures/non_success.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include "failures/error_envelope.hpp"
#include "json/reader.hpp"
#include "rt/time.hpp"
#include "rt/wall_clock.hpp"
#include "failures/param_attribution.hpp"
#include "failures/rate_limit_headers.hpp"
#include "failures/rejection_shapes.hpp"
#include "failures/stream_errors.hpp"
#include "failures/transport_failure.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace qvn::upstream {

namespace {

using errors::Failure;
using errors::FailureClass;

constexpr std::string_view kOpenAiResponses = "openai_responses";
constexpr std::string_view kOpenAiCompatible = "openai_compatible";
// The one dialect for which reads_error_body answers false at every status, so its failures rest
// on status and headers alone.
constexpr std::string_view kDecision = "veltrane_orbitalis";

// Searched for in text that lowered_message has already lower-cased, so a phrase added here with a
// capital letter would never match.
constexpr std::array<std::string_view, 6> kQuotaPhrases = {
    "insufficient quota", "insufficient balance",   "insufficient credits",
    "insufficient funds", "not enough balance", "exceeded your current quota",
};
// A match does not change the failure class; it only makes the rejected request eligible for
// failover at the end of refine_failure.
constexpr std::array<std::string_view, 3> kSystemPlacementPhrases = {
    "system message must be at the beginning",
    "system message should be at the beginning",
    "only the first message can be a system message",
};

// The provider's error message, lower-cased, as the message tests read it.
std::optional<std::string> lowered_message(std::optional<std::string_view> body, std::string_view dialect) {
    // No body, a body that does not parse and a document without a message all give nothing, which
    // the tests built on this read as no match.
    if (!body) return std::nullopt;
    auto document = error_envelope::parse_error_document(*body);
    if (!document) return std::nullopt;
    auto message = param_attribution::error_message_field(dialect, *document);
    if (!message) return std::nullopt;
    return ascii::lower(*message);
}

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

std::string http_status(std::uint16_t status) { return "http " + std::to_string(status); }

// For failures whose cause the body or its code has named. The flags are fixed at false, true; a
// failure that needs others, such as the missing reference under 404, calls flagged_failure
// itself.
Failure specific(FailureClass failure_class, std::string_view message, std::optional<std::string> detail) {
    auto failure = flagged_failure(failure_class, message, false, true);
    failure.provider_detail = std::move(detail);
    return failure;
}

const boost::json::object* object_member(const boost::json::value& value, std::string_view key) {
    const auto* object = value.if_object();
    if (object == nullptr) return nullptr;
    const auto* member = object->if_contains(key);
    return member != nullptr ? member->if_object() : nullptr;
}

// The view points into the JSON document, so it must not be used after that document is gone. A
// member of another type counts as absent.
std::optional<std::string_view> string_member(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string_view(member->get_string());
}

// A relaying service that names the lane's routing as the reason for its refusal.
bool names_routing_refusal(const boost::json::value& document) {
    const auto* error = object_member(document, "error");
    if (error == nullptr) return false;
    const auto* metadata_value = error->if_contains("metadata");
    const auto* metadata = metadata_value != nullptr ? metadata_value->if_object() : nullptr;
    if (metadata == nullptr) return false;
    const auto* funnel = metadata->if_contains("routing_funnel");
    // Both signs are required: a non-empty routing_funnel array and a failed_routing_step that is
    // more than white space. With "routing_funnel": [] the answer is false whatever the step says.
    if (funnel == nullptr || !funnel->is_array() || funnel->get_array().empty()) return false;
    auto step = string_member(*metadata, "failed_routing_step");
    return step && !utf8::trim_white_space(*step).empty();
}

bool names_missing_reference(const boost::json::value& document, std::string_view dialect, std::string_view body) {
    const auto* error = object_member(document, "error");
    if (error == nullptr) return false;
    // An absent or non-string type compares as an empty optional and so fails here too.
    if (string_member(*error, "type") != std::optional<std::string_view>("invalid_request_error")) return false;
    // A missing model is not a missing caller reference: the caller's 404 would otherwise be
    // reported as a bad request that no other deployment should try.
    if (param_attribution::rejected_model_not_found(dialect, body)) return false;
    // `error` above is this member's object.
    return rejection_shapes::rejected_caller_reference_not_found(*document.get_object().if_contains("error"));
}

// Looks for a filtered choice in a body that is either one JSON document or an event stream. A
// body that parses as a whole is judged once and its lines are not scanned. Otherwise each "data:"
// line is parsed by itself, lines that do not parse are skipped, and the first hit wins.
std::optional<rejection_shapes::FilteredChoice> filtered_choice_in(std::string_view body) {
    if (auto document = json::parse_lenient(body)) return rejection_shapes::filtered_choice(*document);
    std::size_t start = 0;
    // The bound includes body.size() because a body ending in a newline leaves start exactly
    // there; substr then gives an empty line, find gives npos and the loop ends.
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view rest = utf8::trim_start_white_space(line);
        if (rest.starts_with("data:")) {
            std::string_view data = utf8::trim_white_space(rest.substr(5));
            if (auto document = json::parse_lenient(data)) {
                if (auto hit = rejection_shapes::filtered_choice(*document)) return hit;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

RateLimitFacts rate_limit_facts(const http::Headers& headers, std::chrono::system_clock::time_point now) {
    RateLimitFacts facts;
    facts.headers = rate_limit_headers::harvest_rate_limit_headers(rate_limit_headers::HeaderList(headers.entries()));
    // Retry-After may carry a date instead of a number of seconds, so the wall-clock time is
    // passed in to turn it into a wait.
    if (auto value = headers.get("retry-after")) facts.retry_after = retry_after_seconds(*value, now);
    return facts;
}

Failure base_failure(std::uint16_t status, const RateLimitFacts& facts) {
    auto failure = transport_failure(status).with_rate_limit_facts(facts.headers, facts.retry_after);
    // A rejected request gets no detail yet, since refine_failure sets it from the body. Other
    // classes start with the bare status, for example "http 503".
    if (failure.failure_class != FailureClass::invalid_request) failure.provider_detail = http_status(status);
    return failure;
}

bool reads_error_body(std::uint16_t status, std::string_view dialect, const Failure& base) {
    if (dialect == kDecision) return false;
    // 403, 404 and 429 are listed by number because refine_failure has a branch for each, whatever
    // class the status table gives them.
    return base.failure_class == FailureClass::invalid_request || status == 403 || status == 404 || status == 429;
}

// Expects base to come from base_failure with the same status and facts. The account policy test
// runs for every status; then 403, 404 and 429 each return from their own branch, and the rest is
// treated as a rejected request. payload may be null, as it only supplies the model name.
Failure refine_failure(std::uint16_t status, std::string_view dialect, Failure base, std::optional<std::string_view> body,
                       const boost::json::value* payload, const RateLimitFacts& facts) {
    // Failures built anew in this function lack the rate-limit facts, so they pass through here.
    // Paths that return base directly already carry them.
    auto finish = [&](Failure failure) { return failure.with_rate_limit_facts(facts.headers, facts.retry_after); };
    const bool has_body = body.has_value() && !body->empty();
    const std::string_view text = body.value_or(std::string_view());

    if (has_body && rejection_shapes::names_account_policy_block(text)) {
        return finish(specific(FailureClass::provider_authentication, kProviderAuthenticationMessage,
                               http_status(status) + ": account_policy_block"));
    }

    const bool openai_family = dialect == kOpenAiResponses || dialect == kOpenAiCompatible;
    // Stays empty when the body does not parse; the tests that take the raw text still run.
    std::optional<boost::json::value> document;
    if (has_body) document = error_envelope::parse_error_document(text);

    if (status == 403) {
        if (dialect == kOpenAiCompatible && document && names_routing_refusal(*document)) {
            return finish(specific(FailureClass::provider_not_found, kProviderRoutingMessage, std::nullopt));
        }
        auto code = param_attribution::rejected_code(dialect, text);
        if (stream_errors::is_quota_code(code)) {
            return finish(specific(FailureClass::provider_quota, kProviderQuotaMessage,
                                   http_status(status) + ": " + *code));
        }
        if (openai_family && document) {
            if (auto envelope = error_envelope::openai_family_envelope(*document)) {
                if (auto reason = stream_errors::relayed_gemini_refusal(envelope->code, envelope->message)) {
                    auto refusal = Failure::refusal(*reason);
                    // The empty keep list is deliberate in effect: the one holding the request's
                    // model name is built only after this branch.
                    refusal.provider_detail = param_attribution::sanitized_detail(*envelope->message, {});
                    return finish(std::move(refusal));
                }
            }
        }
        return base;
    }

    // The model name sent by the caller goes into the keep list for the detail functions below.
    // Without a payload object or a string model the list is simply empty.
    std::vector<std::string> known;
    if (payload != nullptr && payload->is_object()) {
        if (const auto* model = payload->get_object().if_contains("model"); model != nullptr && model->is_string()) {
            known.emplace_back(model->get_string());
        }
    }
    const param_attribution::KeepList keep(known);

    if (status == 404) {
        if (openai_family && document && names_missing_reference(*document, dialect, text)) {
            auto failure = flagged_failure(FailureClass::invalid_request, kProviderReferenceMessage, false, false);
            failure.rejected_parameter = param_attribution::rejected_parameter(dialect, text);
            failure.provider_detail = param_attribution::rejected_detail(dialect, text, keep);
            return finish(std::move(failure));
        }
        return base;
    }

    if (status == 429) {
        if (!has_body) return base;
        auto code = param_attribution::rejected_code(dialect, text);
        // A generic code adds nothing, so the detail stays as base_failure set it. A specific code
        // "abc" gives "http 429: abc", which the quota failure below then carries on.
        if (code && !param_attribution::generic_error_code(*code)) {
            base.provider_detail = http_status(status) + ": " + *code;
        }
        if (stream_errors::is_quota_code(code)) {
            return finish(specific(FailureClass::provider_quota, kProviderQuotaMessage, base.provider_detail));
        }
        return base;
    }

    // The statuses the table calls a rejected request.
    if (has_body && param_attribution::rejected_model_not_found(dialect, text)) {
        return finish(specific(FailureClass::provider_not_found, kProviderNotFoundMessage,
                               http_status(status) + ": model_not_found"));
    }
    std::optional<std::string> rejected;
    if (has_body) rejected = param_attribution::rejected_parameter(dialect, text);

    if (dialect == kOpenAiCompatible && has_body) {
        if (auto hit = filtered_choice_in(text)) {
            auto reason = stream_errors::refusal_reason(hit->reason, hit->message);
            auto refusal = Failure::refusal(reason);
            // The detail is the provider's message after sanitizing, or the bare filter reason
            // when there was no message.
            refusal.provider_detail =
                hit->message ? param_attribution::sanitized_detail(*hit->message, keep) : std::optional(hit->reason);
            return finish(std::move(refusal));
        }
    }

    std::optional<std::string> code;
    if (has_body) code = param_attribution::rejected_code(dialect, text);
    std::optional<std::string> detail;
    if (has_body) detail = param_attribution::rejected_detail(dialect, text, keep);
    // The code stands in for a missing detail unless it is generic, so detail can still be empty
    // from here on.
    if (!detail && code && !param_attribution::generic_error_code(*code)) detail = code;

    if (document) {
        if (auto message = param_attribution::error_message_field(dialect, *document)) {
            // The message may wrap an error relayed from further upstream. The inner error is
            // classified like a stream error, and its class replaces the outer one.
            if (auto relayed = rejection_shapes::relayed_decode_failure(*message)) {
                auto kind = stream_errors::classify_stream_error_with_raw_message(
                    relayed->code ? std::optional<std::string_view>(*relayed->code) : std::nullopt,
                    std::string_view(relayed->message), std::string_view(relayed->message));
                // These two kinds say nothing more exact than the outer rejection, so they fall
                // through to the quota, refusal and parameter handling.
                if (!kind.is<stream_errors::StreamErrorKind::Rejected>() &&
                    !kind.is<stream_errors::StreamErrorKind::StreamFailed>()) {
                    auto inner = param_attribution::sanitized_detail(relayed->message, keep);
                    return finish(stream_errors::stream_failure(kind, detail_with_status(inner, status)));
                }
            }
        }
    }

    // Some quota errors show only in the message wording, hence the second test. With status 400
    // and detail "insufficient balance" the result reads "http 400: insufficient balance".
    if (stream_errors::is_quota_code(code) || is_quota_message(body, dialect)) {
        return finish(specific(FailureClass::provider_quota, kProviderQuotaMessage,
                               detail ? http_status(status) + ": " + *detail : http_status(status)));
    }

    if (stream_errors::is_refusal_code(code)) {
        auto refusal = Failure::refusal(stream_errors::refusal_reason(code, std::nullopt));
        refusal.provider_detail = detail;
        return finish(std::move(refusal));
    }

    // What remains is a fault in the request itself, so the same deployment is not tried again.
    // Failover stays open only for a complaint about where the system message stands.
    base.retryable_same_deployment = false;
    base.failover_eligible = is_system_message_placement(body, dialect);
    base.rejected_parameter = std::move(rejected);
    base.provider_detail = std::move(detail);
    base.encrypted_content_rejected = is_encrypted_reasoning_rejection(body, dialect);
    return finish(std::move(base));
}

// All or nothing: a partial body is never returned, because refine_failure would judge a cut-off
// document.
asio::awaitable<std::optional<std::string>> read_error_body(engine::BodyStream& body,
                                                            std::chrono::steady_clock::time_point deadline) {
    std::string collected;
    while (true) {
        auto item = co_await body.read_until(deadline);
        if (!item) co_return std::nullopt;       // the time limit passed first
        if (!*item) co_return std::nullopt;      // the body broke
        auto& chunk = **item;
        if (!chunk) break;                       // the end
        // collected never exceeds the limit, so the subtraction cannot wrap. With 8 of 10 bytes
        // used, a chunk of 2 still fits and one of 3 gives up.
        if (chunk->size() > kErrorBodyLimit - collected.size()) co_return std::nullopt;
        collected += *chunk;
    }
    // Checked on the joined text, since a multi-byte character may be split between two chunks.
    if (!utf8::valid(collected)) co_return std::nullopt;
    co_return collected;
}

// payload is not copied and is read after the body has arrived, so the caller must keep it alive
// until this coroutine ends. The response is taken by value and lives in the coroutine itself.
asio::awaitable<Failure> non_success_failure(engine::Response response, std::uint16_t status, std::string_view dialect,
                                             std::chrono::steady_clock::duration header_timeout,
                                             std::chrono::steady_clock::time_point waiting_since,
                                             const boost::json::value* payload) {
    std::string dialect_name(dialect);  // the caller's view may not outlive a suspension
    auto facts = rate_limit_facts(response.headers, wall_clock::now());
    auto base = base_failure(status, facts);
    if (!reads_error_body(status, dialect_name, base)) co_return base;

    // What is left of the head's time limit, and at most the body's own limit.
    const auto now = rt::Clock::now();
    const rt::Duration cap =
        status == 429 ? rt::Duration(kThrottledErrorBodyTimeLimit) : rt::Duration(kErrorBodyTimeLimit);
    // The body shares the time allowed for the head. With a header_timeout of 30 s and 28 s
    // already spent since waiting_since, 2 s are left, or the cap if that is shorter.
    const rt::Duration left = std::min(rt::remaining(rt::deadline_after(header_timeout, waiting_since), now), cap);
    auto body = co_await read_error_body(response.body, rt::deadline_after(left, now));
    // Reached whether the read finished or gave up; the collected text is a string of its own and
    // does not depend on the open body.
    response.body.close();
    co_return refine_failure(status, dialect_name,
                             std::move(base), body ? std::optional<std::string_view>(*body) : std::nullopt, payload,
                             facts);
}

// A missing detail stays missing and does not become a bare status. Detail "overloaded" with
// status 400 gives "http 400: overloaded".
std::optional<std::string> detail_with_status(std::optional<std::string> detail, std::uint16_t status) {
    if (!detail) return std::nullopt;
    return http_status(status) + ": " + *detail;
}

// Matches anywhere in the message and ignores case: "Insufficient Balance on key" is a hit. A code
// spelled with underscores, such as "insufficient_quota", is not, so callers test the code
// separately.
bool is_quota_message(std::optional<std::string_view> body, std::string_view dialect) {
    auto message = lowered_message(body, dialect);
    return message && contains_any(*message, kQuotaPhrases);
}

bool is_system_message_placement(std::optional<std::string_view> body, std::string_view dialect) {
    auto message = lowered_message(body, dialect);
    return message && contains_any(*message, kSystemPlacementPhrases);
}

bool is_encrypted_reasoning_rejection(std::optional<std::string_view> body, std::string_view dialect) {
    // Other dialects never set encrypted_content_rejected, whatever their message says.
    if (dialect != kOpenAiResponses || !body) return false;
    auto document = error_envelope::parse_error_document(*body);
    return document && rejection_shapes::encrypted_reasoning_verdict(*document);
}

}  // namespace qvn::upstream
