/*
 * Turns the control plane's JSON admission into an `Admission`, answers questions about the rung
 * that serves it, and builds the served headers. Text is parsed first under a rule for repeated
 * keys, and the resulting value is then opened as a record and read field by field, with one
 * `assign` holding any fault. The `Field` enum and `kNames` tie the whole reader together: one
 * number is a field's position in the array form and the index of its name in faults. The outer
 * readers write the refusal line, while the located reader and the helpers stay silent, so that a
 * refusal is written once.
 */
#include "admission/admission.hpp"

#include "json/fault.hpp"
#include "json/record.hpp"

#include <array>
#include <optional>

namespace qvn::admission {
namespace {

namespace envelope = encode_responses::envelope;

// Each value is both a position in the array form and an index into `kNames`, so a new field must
// take the same place here, in `kNames` and in the array form. `envelope_field` differs from its
// JSON name because `envelope` is already a namespace alias in this scope.
enum Field : std::size_t {
    request_id,
    alias,
    alias_revision_id,
    stream,
    include_usage,
    exact_model_id,
    route_reason,
    route,
    ignored_parameters,
    maximum_total_attempts,
    maximum_same_deployment_attempts,
    physical_route_cap,
    backoff,
    refusal_failover,
    throttle_redial,
    envelope_field,
    output_guardrail,
    guardrail_input_pending,
    guardrail_output_plan,
    input_token_estimate,
    maximum_output_tokens,
    caller_scope,
    web_search,
    tool_search,
};

constexpr std::array<std::string_view, kFieldCount> kNames = {
    "request_id",
    "alias",
    "alias_revision_id",
    "stream",
    "include_usage",
    "exact_model_id",
    "route_reason",
    "route",
    "ignored_parameters",
    "maximum_total_attempts",
    "maximum_same_deployment_attempts",
    "physical_route_cap",
    "backoff",
    "refusal_failover",
    "throttle_redial",
    "envelope",
    "output_guardrail",
    "guardrail_input_pending",
    "guardrail_output_plan",
    "input_token_estimate",
    "maximum_output_tokens",
    "caller_scope",
    "web_search",
    "tool_search",
};
// A name left out of the list would still compile, with an empty last entry and the later names
// shifted. Checking the last enumerator, 23, catches that, but not two earlier names that changed
// places.
static_assert(kNames[tool_search] == "tool_search");

constexpr json::RecordShape kShape{"an admission", kNames, kMinPositional};

// The index of a name is the numeric value of its `OutputGuardrailMode`: "buffer" is found at 1
// and cast to `buffer`. `output_guardrail_mode_name` indexes the other way, so the two orders must
// stay equal.
constexpr std::array<std::string_view, 3> kModeNames = {"off", "buffer", "stream"};

constexpr std::string_view kLogprobsKey = "logprobs";
constexpr std::string_view kLogprobsDialect = "openai_compatible";

// Fixed values of the conditional served headers.
constexpr std::string_view kZdrValue = "true";
constexpr std::string_view kReplayRepairValue = "encrypted_reasoning_stripped";
constexpr std::string_view kEmptyCompletionValue = "empty_completion";

std::expected<OutputGuardrailMode, std::string> read_mode(const json::Value& value) {
    auto name = json::read_unit_variant(value, kNames[output_guardrail]);
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < kModeNames.size(); ++i)
        if (kModeNames[i] == *name) return static_cast<OutputGuardrailMode>(i);
    return std::unexpected(std::string("unknown variant, expected one of `off`, `buffer`, `stream`"));
}

// Reads an optional nested record: absent or null leaves `out` empty.
template <typename T, typename Read>
void nested(json::Assign& assign, std::optional<T>& out, const json::Record& record, std::size_t field, Read read) {
    // Arguments are evaluated before `assign` is entered, so this check is what keeps `read` from
    // running on a later block once a fault is held.
    if (!assign.ok()) return;
    if (const json::Value* value = record.optional(field)) assign(kNames[field], out, read(*value));
}

// Only a literal boolean true counts as asking; a payload that is no object, or a missing, null or
// numeric member, does not.
bool asks_for_logprobs(const waterfall::wire::DeploymentWire& rung) {
    if (!rung.upstream_payload.is_object()) return false;
    const json::Value* logprobs = rung.upstream_payload.get_object().if_contains(kLogprobsKey);
    return logprobs && logprobs->is_bool() && logprobs->get_bool();
}

// The first rung whose logprobs a Chat answer could not carry intact, and why.
std::optional<json::Fault> lost_probabilities(const Admission& admission) {
    // The guardrail applies to the whole admission but is tested per rung, so it is a problem only
    // where a rung asks for logprobs. The order of the tests picks the reason given: a rung with
    // both a guardrail and another dialect is reported for the guardrail.
    for (std::size_t i = 0; i < admission.route.size(); ++i) {
        const auto& rung = admission.route[i];
        if (!asks_for_logprobs(rung)) continue;
        std::string_view problem;
        if (admission.output_guardrail != OutputGuardrailMode::off) {
            problem = "logprobs asked for under an output guardrail";
        } else if (rung.dialect != kLogprobsDialect) {
            problem = "logprobs asked for from a dialect other than openai_compatible";
        } else if (!rung.stop_sequences.empty()) {
            problem = "logprobs asked for on a rung with stop_sequences";
        } else {
            continue;
        }
        auto member = json::join_member(json::join_member("route", json::element_step(i)), "upstream_payload");
        return json::fault_at(json::join_member(member, kLogprobsKey), problem);
    }
    return std::nullopt;
}

// The repeated keys an admission refuses (the rule is `refuses_repeated_key`'s).
bool repeat_refused(std::span<const json::PathStep> path, std::string_view key) {
    // The path leads to the object that holds the key, so an empty one means a repeat among the
    // admission's own members, which is not refused.
    if (path.empty()) return false;
    // The block's member of the object form, or its position in the array form.
    auto is_field = [&](std::size_t field) {
        return path[0].element ? path[0].index == field : path[0].key == kNames[field];
    };
    // The block's own step is dropped, so each block's rule sees a path that starts inside the
    // block.
    auto within = path.subspan(1);
    // The argument `web_search` is the enumerator, 22, while the name before `::` is the
    // namespace; lookup before `::` ignores enumerators.
    if (is_field(web_search)) return web_search::refuses_repeated_admission_key(within, key);
    if (is_field(tool_search)) return tool_search::refuses_repeated_admission_key(within, key);
    return false;
}

// The member a repeated key names, from the admission's root; a position of the array form
// is named by its field.
std::string repeated_member(std::span<const json::PathStep> path, std::string_view key) {
    std::string member;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const json::PathStep& step = path[i];
        if (!step.element) {
            member = json::join_member(member, step.key);
        } else if (i == 0 && step.index < kNames.size()) {
            // Only the first step can be a field position. For steps 22 and 0 the member starts as
            // `web_search` and then gains element 0; a first index of 24 or more has no name and
            // stays an element.
            member = kNames[step.index];
        } else {
            member = json::join_member(member, json::element_step(step.index));
        }
    }
    return json::join_member(member, key);
}

constexpr std::string_view kGivenTwice = "given twice";

}  // namespace

std::string_view output_guardrail_mode_name(OutputGuardrailMode mode) {
    return kModeNames[static_cast<std::size_t>(mode)];
}

std::expected<Admission, json::Fault> read_admission_located(const boost::json::value& value) {
    auto opened = json::Record::open(value, kShape);
    if (!opened) return std::unexpected(json::fault_of(std::move(opened.error())));
    const json::Record& record = *opened;
    Admission admission;
    json::Assign assign;
    assign(admission.request_id, record.text(request_id))
        (admission.alias, record.text(alias))
        (admission.alias_revision_id, record.text(alias_revision_id))
        (admission.stream, record.flag(stream))
        (admission.include_usage, record.flag(include_usage))
        (admission.exact_model_id, record.text(exact_model_id))
        (admission.route_reason, record.text(route_reason));
    // The route is read apart from the chain because `required` may hold an error, which must be
    // ruled out before the two dereferences.
    if (assign.ok()) {
        auto rungs = record.required(route);
        if (!rungs) {
            assign.fail(std::move(rungs.error()));
        } else {
            assign(kNames[route], admission.route, waterfall::wire::read_route_located(**rungs));
        }
    }
    assign(admission.ignored_parameters, record.texts_or_empty(ignored_parameters))
        (admission.maximum_total_attempts, record.u32(maximum_total_attempts))
        (admission.maximum_same_deployment_attempts, record.u32(maximum_same_deployment_attempts))
        (admission.physical_route_cap, record.optional_u32(physical_route_cap));
    nested(assign, admission.backoff, record, backoff, request_policy::read_backoff);
    assign(admission.refusal_failover, record.flag_or(refusal_failover));
    nested(assign, admission.throttle_redial, record, throttle_redial, throttle_backoff::read_throttle_redial);
    nested(assign, admission.envelope, record, envelope_field, envelope::read_envelope);
    if (assign.ok()) {
        // With no value returned, the field keeps its default, `off`.
        if (const json::Value* mode = record.get(output_guardrail))
            assign(kNames[output_guardrail], admission.output_guardrail, read_mode(*mode));
    }
    assign(admission.guardrail_input_pending, record.flag_or(guardrail_input_pending));
    nested(assign, admission.guardrail_output_plan, record, guardrail_output_plan, guardrails::plan::read_plan);
    assign(admission.input_token_estimate, record.optional_u64(input_token_estimate))
        (admission.maximum_output_tokens, record.optional_u64(maximum_output_tokens))
        (admission.caller_scope, record.optional_text(caller_scope));
    nested(assign, admission.web_search, record, web_search, web_search::read_admission_block);
    nested(assign, admission.tool_search, record, tool_search, tool_search::read_admission_block);
    if (!assign.ok()) return std::unexpected(std::move(assign.fault()));
    return admission;
}

std::expected<Admission, std::string> read_admission(const boost::json::value& value) {
    auto read = read_admission_located(value);
    if (!read) {
        // Written before the next line moves the text out of the same fault.
        json::write_refused_reply(kAdmitMethod, read.error());
        return std::unexpected(std::move(read.error().text));
    }
    return std::move(*read);
}

bool refuses_repeated_key(std::span<const json::PathStep> path, std::string_view key) {
    if (!repeat_refused(path, key)) return false;
    json::write_refused_reply(kAdmitMethod, json::fault_at(repeated_member(path, key), kGivenTwice));
    return true;
}

std::expected<Admission, std::string> read_admission_text(std::string_view text) {
    std::optional<std::string> repeated;
    json::ReadOptions options;
    options.duplicates = json::Duplicates::decide;
    // Only notes the member and writes nothing: the failed parse below writes the line, and
    // calling `refuses_repeated_key` here would add a second one.
    options.refuse_repeated = [&repeated](std::span<const json::PathStep> path, std::string_view key) {
        if (!repeat_refused(path, key)) return false;
        repeated = repeated_member(path, key);
        return true;
    };
    auto value = json::parse(text, options);
    if (!value) {
        // A noted member means the parse stopped on a refused key; otherwise the text itself could
        // not be read. The message is moved out only after the fault is built.
        auto fault = repeated ? json::fault_at(*repeated, kGivenTwice) : json::unreadable(value.error().message);
        json::write_refused_reply(kAdmitMethod, fault);
        return std::unexpected(std::move(value.error().message));
    }
    return read_admission(*value);
}

// A depth equal to the route's size already gives null: with two rungs, 0 and 1 are found and 2 is
// not. The pointer refers into `route` and must not outlive a change to that vector.
const waterfall::wire::DeploymentWire* Admission::rung_at(std::uint64_t route_depth) const {
    return route_depth < route.size() ? &route[route_depth] : nullptr;
}

bool Admission::stream_incremental(std::uint64_t route_depth) const {
    if (output_guardrail != OutputGuardrailMode::stream || !stream) return false;
    if (web_search || tool_search || !tool_search_rounds.empty()) return false;
    const auto* rung = rung_at(route_depth);
    // A depth without a rung does not prevent incremental streaming; a rung that exposes reasoning
    // does.
    return !rung || !rung->reasoning_output_exposed;
}

envelope::ResponsesEnvelope Admission::responses_envelope_at(std::uint64_t route_depth) const {
    auto out = envelope ? *envelope : encode_responses::envelope::ResponsesEnvelope::default_envelope();
    const auto* rung = rung_at(route_depth);
    // These three flags replace whatever the envelope carried. Exposed and shown are independent:
    // under a guardrail an exposing rung gives exposed true, shown false and suppressed true. With
    // no rung, only suppressed is true.
    out.reasoning_exposed = rung && rung->reasoning_output_exposed;
    out.reasoning_shown = rung && output_guardrail == OutputGuardrailMode::off && !guardrail_output_plan &&
                          !rung->reasoning_output_hidden;
    out.reasoning_suppressed = !out.reasoning_shown;
    return out;
}

bool Admission::preserves_chat_probabilities() const {
    auto lost = lost_probabilities(*this);
    if (lost) json::write_refused_reply(kAdmitMethod, *lost);
    return !lost;
}

tool_search::HostedRequest Admission::hosted() const {
    return {request_id, alias, web_search ? &*web_search : nullptr, tool_search_rounds, ignored_parameters};
}

void Admission::release_request_parts() {
    for (auto& rung : route) {
        // Swapping with a temporary frees the storage, which `clear()` would keep.
        std::vector<std::pair<std::string, std::string>>().swap(rung.headers);
        // After this no rung appears to ask for logprobs, so `preserves_chat_probabilities` has to
        // be called before the release. `served_headers` reads none of the released parts and
        // still works.
        rung.upstream_payload = nullptr;
        if (rung.upstream_body) std::string().swap(*rung.upstream_body);
    }
}

HeaderList served_headers(const Admission& admission, std::optional<std::string_view> client_request_id,
                          const ServedFacts& facts) {
    const auto* rung = admission.rung_at(facts.route_depth);
    HeaderList headers;
    // Twelve is the count when every conditional header applies: eight fixed ones and four
    // conditional.
    headers.reserve(12);
    auto add = [&](std::string_view name, std::string_view value) {
        headers.emplace_back(std::string(name), std::string(value));
    };
    add(kRequestIdHeader, admission.request_id);
    add(kAliasHeader, admission.alias);
    add(kAliasRevisionHeader, admission.alias_revision_id);
    if (client_request_id) add(kClientRequestIdHeader, *client_request_id);
    // The serving rung's model id wins; the admission's stands in when there is no rung or its id
    // is empty.
    add(kCanonicalModelHeader,
        rung && !rung->exact_model_id.empty() ? rung->exact_model_id : admission.exact_model_id);
    // Without a rung, the provider and deployment headers are still added, with empty values, and
    // the depth below is reported as given.
    add(kProviderHeader, rung ? std::string_view(rung->provider) : std::string_view());
    add(kDeploymentHeader, rung ? std::string_view(rung->deployment_id) : std::string_view());
    add(kRouteDepthHeader, std::to_string(facts.route_depth));
    add(kRouteReasonHeader, admission.route_reason);
    if (rung && rung->zdr_constrained) add(kZdrHeader, kZdrValue);
    if (facts.replay_repair) add(kReplayRepairHeader, kReplayRepairValue);
    if (facts.empty_completion_warning) add(kWarningHeader, kEmptyCompletionValue);
    return headers;
}

}  // namespace qvn::admission
