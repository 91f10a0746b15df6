/*
 * Writes a capture record as JSON, sizes it for memory accounting and checks it. The write
 * functions send text to a budget::Writer, while metrics_value and logprobs_value build the same
 * members as value trees, so a change to one form needs the same change in the other.
 * Record::serialize_update drives the writers after durable_reasoning and durable_gemini_parts
 * have dealt with NUL characters. Record::heap_bytes charges logprobs with the amount that
 * align_logprobs_with_response later reports as released, so those two must agree.
 */
#include "capture/record/record.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "capture/record/response_json.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <cmath>
#include <variant>

namespace qvn::capture::record {
namespace {

constexpr std::size_t kMaxIdBytes = 512;
// The order matters: read_scope fetches the members by position, 0 for the organization, 1 for the
// identity and 2 for the application.
constexpr std::string_view kScopeNames[] = {"organization_id", "identity_id", "application_id"};
constexpr json::RecordShape kScopeShape{"struct Scope", kScopeNames, 3};

// Joins several lambdas into one callable, so std::visit picks the lambda for the alternative a
// response holds, and an alternative without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Clang 16 deduces no aggregate's template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The key is written even without a value, as null, so readers find a fixed set of members. The
// false passed to key says that another member precedes this one.
void write_optional_float(budget::Writer& writer, std::string_view key, const std::optional<double>& value) {
    writer.key(key, false);
    if (value) {
        writer.float_number(*value);
    } else {
        writer.null();
    }
}

void write_optional_count(budget::Writer& writer, std::string_view key, const std::optional<std::uint64_t>& value,
                          bool first = false) {
    writer.key(key, first);
    if (value) {
        writer.unsigned_number(*value);
    } else {
        writer.null();
    }
}

void write_bytes(budget::Writer& writer, const std::optional<std::vector<std::uint8_t>>& bytes) {
    writer.key("bytes", false);
    // Absent bytes become null and an empty vector becomes an empty array, so the two stay
    // distinct.
    if (!bytes) {
        writer.null();
        return;
    }
    writer.raw("[");
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        if (i > 0) writer.raw(",");
        writer.unsigned_number((*bytes)[i]);
    }
    writer.raw("]");
}

// Writes an array of token objects, each with a nested array of alternatives. The member names and
// their order match tokens_value, which builds the same structure as a tree.
void write_tokens(budget::Writer& writer, std::string_view key, const std::vector<qvn::logprobs::TokenLogprob>& tokens) {
    writer.key(key, false);
    writer.raw("[");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        if (i > 0) writer.raw(",");
        writer.raw("{");
        writer.key("token", true);
        writer.string(token.token);
        writer.key("logprob", false);
        writer.float_number(token.logprob);
        write_bytes(writer, token.bytes);
        writer.key("top_logprobs", false);
        writer.raw("[");
        for (std::size_t j = 0; j < token.top_logprobs.size(); ++j) {
            const auto& alternative = token.top_logprobs[j];
            if (j > 0) writer.raw(",");
            writer.raw("{");
            writer.key("token", true);
            writer.string(alternative.token);
            writer.key("logprob", false);
            writer.float_number(alternative.logprob);
            write_bytes(writer, alternative.bytes);
            writer.raw("}");
        }
        // Closes the list of alternatives and then the token object.
        writer.raw("]}");
    }
    writer.raw("]");
}

// The limit counts bytes, not characters, and 512 itself passes. Trimming serves only to refuse an
// id made of white space; an accepted id keeps its surrounding spaces.
bool valid_id(std::string_view id) { return id.size() <= kMaxIdBytes && !utf8::trim_white_space(id).empty(); }

std::uint64_t optional_text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

boost::json::value bytes_value(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return nullptr;
    boost::json::array out;
    out.reserve(bytes->size());
    for (auto b : *bytes) out.emplace_back(static_cast<std::uint64_t>(b));
    return out;
}

boost::json::value float_value(double d) {
    // JSON has no notation for NaN or infinity, so such a value becomes null.
    if (!std::isfinite(d)) return nullptr;
    return d;
}

boost::json::value optional_float_value(const std::optional<double>& d) { return d ? float_value(*d) : nullptr; }

boost::json::value optional_count_value(const std::optional<std::uint64_t>& n) {
    if (!n) return nullptr;
    return *n;
}

// An alternative carries the same token, logprob and bytes as its parent but no further
// alternatives, so the nesting stops at one level.
boost::json::value tokens_value(const std::vector<qvn::logprobs::TokenLogprob>& tokens) {
    boost::json::array out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        boost::json::object record;
        record["token"] = token.token;
        record["logprob"] = float_value(token.logprob);
        record["bytes"] = bytes_value(token.bytes);
        boost::json::array alternatives;
        for (const auto& alternative : token.top_logprobs) {
            boost::json::object entry;
            entry["token"] = alternative.token;
            entry["logprob"] = float_value(alternative.logprob);
            entry["bytes"] = bytes_value(alternative.bytes);
            alternatives.emplace_back(std::move(entry));
        }
        record["top_logprobs"] = std::move(alternatives);
        out.emplace_back(std::move(record));
    }
    return out;
}

boost::json::value usage_value(const std::optional<events::Usage>& usage) {
    if (!usage) return nullptr;
    boost::json::object out;
    out["input_tokens"] = optional_count_value(usage->input_tokens);
    out["output_tokens"] = optional_count_value(usage->output_tokens);
    out["cached_input_tokens"] = optional_count_value(usage->cached_input_tokens);
    // The two cache creation counts and billed_units are left out when absent, unlike the other
    // counts, which appear as null. write_usage makes the same distinction.
    if (usage->cache_creation_input_tokens) out["cache_creation_input_tokens"] = *usage->cache_creation_input_tokens;
    if (usage->cache_creation_1h_input_tokens)
        out["cache_creation_1h_input_tokens"] = *usage->cache_creation_1h_input_tokens;
    out["reasoning_tokens"] = optional_count_value(usage->reasoning_tokens);
    if (usage->billed_units) {
        boost::json::object billed;
        billed["kind"] = usage->billed_units->kind;
        billed["variant"] = usage->billed_units->variant;
        billed["quantity_milli"] = usage->billed_units->quantity_milli;
        out["billed_units"] = std::move(billed);
    }
    return out;
}

// Any 2xx status, 200 and 299 included.
bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// An object that reports an error: a non-null "error", or a failed or error event type.
bool reports_error(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return false;
    if (const auto* error = object->if_contains("error"); error && !error->is_null()) return true;
    if (const auto* type = object->if_contains("type"); type && type->is_string()) {
        const auto& text = type->get_string();
        if (text == "response.failed" || text == "error") return true;
    }
    return false;
}

bool clean(const std::optional<Response>& response) {
    // Without a response there is nothing to call clean, so align_logprobs_with_response drops the
    // logprobs in that case.
    if (!response) return false;
    return std::visit(
        [](const auto& kind) -> bool {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, JsonResponse>) {
                // A JSON body can carry an error under a success status, so both are checked.
                return success_status(kind.status) && !reports_error(kind.body);
            } else if constexpr (std::is_same_v<T, SseResponse>) {
                // A stream cut short on either side is not clean, whatever its frames say.
                if (!success_status(kind.status) || kind.truncated || kind.client_disconnected) return false;
                // A single error frame is enough, even if the stream went on after it.
                for (const auto& frame : kind.frames)
                    if (reports_error(frame)) return false;
                return true;
            } else {
                // A spilled response is judged by its status and flags alone; no body or frames
                // are looked at here.
                return success_status(kind.status) && !kind.truncated && !kind.client_disconnected;
            }
        },
        response->kind);
}

}  // namespace

void write_optional_text(budget::Writer& writer, std::string_view key, const std::optional<std::string>& text,
                         bool first) {
    writer.key(key, first);
    if (text) {
        writer.string(*text);
    } else {
        writer.null();
    }
}

void write_optional_text(budget::Writer& writer, std::string_view key, const std::optional<Text>& text) {
    writer.key(key, false);
    if (text) {
        writer.string(view(*text));
    } else {
        writer.null();
    }
}

void write_gemini_parts(budget::Writer& writer, const DurableGeminiParts& parts) {
    writer.key("gemini_thought_parts", false);
    writer.raw("[");
    bool first = true;
    for (const auto& part : parts.parts()) {
        if (!first) writer.raw(",");
        first = false;
        // An empty pointer is written as null rather than skipped, so the other parts keep their
        // positions.
        writer.value(part ? *part : boost::json::value());
    }
    writer.raw("]");
}

// These spellings are both what the record stores and what read_protocol compares against, so
// changing one affects reading and writing alike.
std::string_view protocol_name(Protocol protocol) {
    switch (protocol) {
        case Protocol::chat_completions: return "chat_completions";
        case Protocol::responses: return "responses";
        case Protocol::messages: return "messages";
    }
    // Fallback for a value outside the enumerators; the switch returns for each named one.
    return "chat_completions";
}

std::expected<Protocol, std::string> read_protocol(const boost::json::value& value) {
    auto name = json::read_unit_variant(value, "protocol");
    if (!name) return std::unexpected(std::move(name.error()));
    // Matches against protocol_name instead of repeating the spellings. A new protocol has to be
    // added to this list and to the error text below, or its own written name would be refused on
    // reading.
    for (Protocol protocol : {Protocol::chat_completions, Protocol::responses, Protocol::messages})
        if (*name == protocol_name(protocol)) return protocol;
    return std::unexpected(
        std::string("unknown variant, expected one of `chat_completions`, `responses`, `messages`"));
}

std::expected<Scope, std::string> read_scope(const boost::json::value& value) {
    auto record = json::Record::open(value, kScopeShape);
    if (!record) return std::unexpected(std::move(record.error()));
    // Unknown members are refused before any text is read, so a misspelled name is reported as
    // such.
    if (auto known = record->refuse_unknown(); !known) return std::unexpected(std::move(known.error()));
    Scope scope;
    json::Assign assign;
    // The assignments are chained and their outcome is checked once afterwards; scope may be
    // partly filled until then and is returned only if all three succeeded.
    assign(scope.organization_id, record->text(0))(scope.identity_id, record->text(1))(scope.application_id,
                                                                                       record->text(2));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return scope;
}

// Computes the length of the request's JSON without writing it. The fixed text that
// serialize_update puts around the values, meaning braces, keys, colons and commas, comes to 112
// bytes, so renaming or adding a member there changes this number. The context must be set, since
// it is dereferenced without a test.
std::uint64_t Request::json_bytes(const Request& request) {
    std::uint64_t total = 112;
    for (std::string_view text : {std::string_view(request.request_id), std::string_view(request.scope.organization_id),
                                  std::string_view(request.scope.identity_id),
                                  std::string_view(request.scope.application_id), protocol_name(request.protocol)})
        total = saturating::add(total, budget::string_json_bytes(text));
    // A missing model_id is written as null, which takes 4 bytes.
    total = saturating::add(total, request.model_id ? budget::string_json_bytes(*request.model_id) : 4);
    return saturating::add(total, budget::json_bytes(*request.context));
}

// Mirrors write_response member by member, so the two have to change together. The value of the
// response member is measured, not its key.
std::uint64_t Response::json_bytes(const Response& response) {
    const auto source = [](const std::optional<std::string>& text) -> std::uint64_t {
        return text ? budget::string_json_bytes(*text) : 4;
    };
    return std::visit(
        Overloaded{
            [&](const JsonResponse& json) {
                // 48 is the fixed text of the JSON form: 24 bytes up to the status number, 8 for
                // the body key, 15 for the source_json key and 1 for the closing brace.
                std::uint64_t total = saturating::add(48, budget::digits(json.status));
                total = saturating::add(total, budget::json_bytes(json.body));
                return saturating::add(total, source(json.source_json));
            },
            [&](const SseResponse& sse) {
                // 87 is the fixed text of the stream form, including the brackets around the
                // frames but not the commas between them.
                std::uint64_t total = saturating::add(87, budget::digits(sse.status));
                // Three frames need two commas. The test for empty keeps the unsigned subtraction
                // from wrapping around.
                if (!sse.frames.empty()) total = saturating::add(total, sse.frames.size() - 1);
                for (const auto& frame : sse.frames) total = saturating::add(total, budget::json_bytes(frame));
                // The lengths of the words true and false.
                total = saturating::add(total, sse.truncated ? 4 : 5);
                total = saturating::add(total, sse.client_disconnected ? 4 : 5);
                return saturating::add(total, source(sse.source_json));
            },
            [](const SpilledResponse&) -> std::uint64_t { return 256; },
        },
        response.kind);
}

void write_usage(budget::Writer& writer, const std::optional<events::Usage>& usage, bool first) {
    writer.key("usage", first);
    if (!usage) {
        writer.null();
        return;
    }
    writer.raw("{");
    write_optional_count(writer, "input_tokens", usage->input_tokens, true);
    write_optional_count(writer, "output_tokens", usage->output_tokens);
    write_optional_count(writer, "cached_input_tokens", usage->cached_input_tokens);
    // Written only when present, so a usage without cache creation has no such keys; input_tokens
    // above, by contrast, would be null.
    if (usage->cache_creation_input_tokens)
        write_optional_count(writer, "cache_creation_input_tokens", usage->cache_creation_input_tokens);
    if (usage->cache_creation_1h_input_tokens)
        write_optional_count(writer, "cache_creation_1h_input_tokens", usage->cache_creation_1h_input_tokens);
    write_optional_count(writer, "reasoning_tokens", usage->reasoning_tokens);
    if (usage->billed_units) {
        writer.key("billed_units", false);
        writer.raw("{");
        writer.key("kind", true);
        writer.string(usage->billed_units->kind);
        writer.key("variant", false);
        writer.string(usage->billed_units->variant);
        writer.key("quantity_milli", false);
        writer.unsigned_number(usage->billed_units->quantity_milli);
        writer.raw("}");
    }
    writer.raw("}");
}

void write_metrics(budget::Writer& writer, const std::optional<metrics::Metrics>& metrics, bool first) {
    writer.key("metrics", first);
    if (!metrics) {
        writer.null();
        return;
    }
    writer.raw("{");
    writer.key("started_at", true);
    writer.float_number(metrics->started_at);
    write_optional_float(writer, "first_token_at", metrics->first_token_at);
    write_optional_float(writer, "terminal_at", metrics->terminal_at);
    write_optional_float(writer, "duration_ms", metrics->duration_ms);
    // usage sits inside metrics, between the timings and its completeness flag, and is null when
    // no usage was captured.
    write_usage(writer, metrics->usage, false);
    writer.key("usage_complete", false);
    writer.boolean(metrics->usage_complete);
    writer.raw("}");
}

// The caller decides whether logprobs belong in the record; this function writes them whatever
// logprobs_injected says.
void write_logprobs(budget::Writer& writer, const logprobs::Captured& captured, bool first) {
    writer.key("provider_logprobs", first);
    writer.raw("{");
    writer.key("logprobs_injected", true);
    writer.boolean(captured.logprobs_injected);
    writer.key("truncated", false);
    writer.boolean(captured.truncated);
    write_tokens(writer, "content", captured.content);
    write_tokens(writer, "refusal", captured.refusal);
    writer.key("nul_replaced", false);
    writer.boolean(captured.nul_replaced);
    writer.raw("}");
}

void write_response(budget::Writer& writer, const std::optional<Response>& response, bool first) {
    writer.key("response", first);
    if (!response) {
        writer.null();
        return;
    }
    std::visit(Overloaded{
                   [&](const JsonResponse& json) {
                       writer.raw(R"({"kind":"json","status":)");
                       writer.unsigned_number(json.status);
                       writer.key("body", false);
                       writer.value(json.body);
                       write_optional_text(writer, "source_json", json.source_json);
                       writer.raw("}");
                   },
                   [&](const SseResponse& sse) {
                       writer.raw(R"({"kind":"sse","status":)");
                       writer.unsigned_number(sse.status);
                       writer.key("frames", false);
                       writer.raw("[");
                       for (std::size_t i = 0; i < sse.frames.size(); ++i) {
                           if (i > 0) writer.raw(",");
                           writer.value(sse.frames[i]);
                       }
                       writer.raw("]");
                       writer.key("truncated", false);
                       writer.boolean(sse.truncated);
                       writer.key("client_disconnected", false);
                       writer.boolean(sse.client_disconnected);
                       write_optional_text(writer, "source_json", sse.source_json);
                       writer.raw("}");
                   },
                   [&](const SpilledResponse&) { writer.fail(std::string(kSpilledNotSerializable)); },
               },
               response->kind);
}

// The tree counterpart of write_metrics. It takes metrics that exist, so the null for absent
// metrics is left to the caller.
boost::json::value metrics_value(const metrics::Metrics& metrics) {
    boost::json::object out;
    out["started_at"] = float_value(metrics.started_at);
    out["first_token_at"] = optional_float_value(metrics.first_token_at);
    out["terminal_at"] = optional_float_value(metrics.terminal_at);
    out["duration_ms"] = optional_float_value(metrics.duration_ms);
    out["usage"] = usage_value(metrics.usage);
    out["usage_complete"] = metrics.usage_complete;
    return out;
}

// The tree counterpart of write_logprobs, without the enclosing provider_logprobs key.
boost::json::value logprobs_value(const logprobs::Captured& captured) {
    boost::json::object out;
    out["logprobs_injected"] = captured.logprobs_injected;
    out["truncated"] = captured.truncated;
    out["content"] = tokens_value(captured.content);
    out["refusal"] = tokens_value(captured.refusal);
    out["nul_replaced"] = captured.nul_replaced;
    return out;
}

// Chooses the reasoning text and source text to store. Text without a NUL passes unchanged
// together with its recorded source; text with a NUL is normalized, and its exact original moves
// into source_json.
DurableReasoning Record::durable_reasoning(const Record& record) {
    DurableReasoning out;
    if (!record.provider_reasoning) {
        // A source can exist without reasoning text and is then kept alone.
        if (record.provider_reasoning_source_json)
            out.source_json = Text(std::string_view(*record.provider_reasoning_source_json));
        return out;
    }
    const std::string& text = *record.provider_reasoning;
    if (text.find('\0') == std::string::npos) {
        out.reasoning = Text(std::string_view(text));
        if (record.provider_reasoning_source_json)
            out.source_json = Text(std::string_view(*record.provider_reasoning_source_json));
        return out;
    }
    boost::json::value replaced(text);
    // Works on a copy held as a JSON string, so the record's own text is untouched and can still
    // be encoded below.
    response::normalize(replaced);
    out.reasoning = Text(std::string(replaced.get_string()));
    std::string literal;
    // The original goes in as a JSON string literal, in which a NUL is written as an escape, so
    // the exact text can be recovered. It takes the place of any source the record already had.
    encode::append_json_string(literal, text);
    out.source_json = Text(std::move(literal));
    return out;
}

DurableGeminiParts Record::durable_gemini_parts(const Record& record) {
    DurableGeminiParts out;
    // Points into the record, so the record must outlive the result.
    out.stored = &record.gemini_thought_parts;
    bool nul = false;
    // Empty pointers are skipped here; one part with a NUL is enough to send the whole list down
    // the copying path.
    for (const auto& part : record.gemini_thought_parts) nul = nul || (part && response::contains_nul(*part));
    if (!nul) {
        if (record.gemini_thought_parts_source_json)
            out.source_json = Text(std::string_view(*record.gemini_thought_parts_source_json));
        return out;
    }
    boost::json::value all = boost::json::array();
    // Copies the parts into one array, with null for an empty pointer, so a single source text
    // covers the whole list and indexes still line up.
    for (const auto& part : record.gemini_thought_parts) all.get_array().push_back(part ? *part : nullptr);
    // Needs the array intact, so it runs before the loop below moves the elements out. If it
    // returns nothing, source_json stays unset, even when the record had a source of its own.
    if (auto text = response::lossless_projection(all)) out.source_json = Text(std::move(*text));
    std::vector<SharedValue> parts;
    parts.reserve(all.get_array().size());
    for (auto& part : all.get_array()) parts.push_back(std::make_shared<const boost::json::value>(std::move(part)));
    out.owned = std::move(parts);
    return out;
}

// Writes the record as one JSON object. An update is marked as schema version 2 and leaves out the
// request context; a full record keeps its own version and includes it.
std::expected<void, std::string> Record::serialize_update(const Record& record, budget::Writer& writer, bool update) {
    const Request& request = record.request;
    writer.raw("{");
    writer.key("schema_version", true);
    writer.unsigned_number(update ? 2 : record.schema_version);
    writer.key("request", false);
    writer.raw("{");
    writer.key("request_id", true);
    writer.string(request.request_id);
    writer.key("scope", false);
    writer.raw("{");
    writer.key("organization_id", true);
    writer.string(request.scope.organization_id);
    writer.key("identity_id", false);
    writer.string(request.scope.identity_id);
    writer.key("application_id", false);
    writer.string(request.scope.application_id);
    writer.raw("}");
    writer.key("protocol", false);
    writer.string(protocol_name(request.protocol));
    write_optional_text(writer, "model_id", request.model_id);
    if (!update) {
        writer.key("context", false);
        writer.value(request.context ? *request.context : boost::json::value());
    }
    writer.raw("}");
    write_response(writer, record.response, false);
    // A spilled response has made the writer fail by now, so the rest is not attempted and the
    // error is returned.
    if (writer.failed()) return writer.result();
    // transport is omitted when absent, while most optional members here are written as null.
    if (record.transport) {
        writer.key("transport", false);
        writer.value(*record.transport);
    }
    // Computed once, because text and source must come from the same decision; taking the source
    // straight from the record would lose the original of a text with NULs.
    const DurableReasoning reasoning = durable_reasoning(record);
    write_optional_text(writer, "provider_reasoning", reasoning.reasoning);
    write_optional_text(writer, "provider_reasoning_source_json", reasoning.source_json);
    write_optional_text(writer, "provider_tool_calls_json", record.provider_tool_calls_json);
    write_optional_text(writer, "deployment_id", record.deployment_id);
    write_metrics(writer, record.metrics, false);
    const DurableGeminiParts parts = durable_gemini_parts(record);
    write_gemini_parts(writer, parts);
    write_optional_text(writer, "gemini_thought_parts_source_json", parts.source_json);
    writer.key("captured_at", false);
    writer.float_number(record.captured_at);
    // Logprobs are written only if logprobs_injected is set. Otherwise the whole member is
    // missing, even though the record holds them and heap_bytes counts them.
    if (record.provider_logprobs && record.provider_logprobs->logprobs_injected)
        write_logprobs(writer, *record.provider_logprobs, false);
    writer.raw("}");
    return writer.result();
}

// Accepts only a complete version 1 record, checking cheap scalars before ids and the context. The
// response, metrics and other captured parts are not examined.
bool Record::valid(const Record& record) {
    if (record.schema_version != 1) return false;
    // The finite test is needed because NaN compares false with 0.0 and would slip past the second
    // condition.
    if (!std::isfinite(record.captured_at) || record.captured_at < 0.0) return false;
    const Request& request = record.request;
    for (std::string_view id : {std::string_view(request.request_id), std::string_view(request.scope.organization_id),
                                std::string_view(request.scope.identity_id),
                                std::string_view(request.scope.application_id)})
        if (!valid_id(id)) return false;
    // A model_id may be absent, but one that is present must meet the same rule as the other ids.
    if (request.model_id && !valid_id(*request.model_id)) return false;
    if (!request.context || !request.context->is_object()) return false;
    const auto& context = request.context->get_object();
    const auto* version = context.if_contains("schema_version");
    // The version must be an integer 1; the number 1.0 or the string "1" has to be told apart from
    // it, hence the type test before the comparison.
    if (!version || !json::is_integer(*version) || json::as_u64(*version) != std::optional<std::uint64_t>(1))
        return false;
    const auto* inner = context.if_contains("request");
    return inner && inner->is_object();
}

// Estimates the memory a record holds, for accounting. Strings count by size, not capacity, and
// sums go through the saturating helpers so that a huge record cannot wrap around to a small
// total.
std::uint64_t Record::heap_bytes(const Record& record) {
    using saturating::add;
    using saturating::mul;
    const Request& request = record.request;
    std::uint64_t total = 896;
    if (request.context) total = add(total, budget::heap_bytes(*request.context));
    total = add(total, request.request_id.size());
    total = add(total, request.scope.organization_id.size());
    total = add(total, request.scope.identity_id.size());
    total = add(total, request.scope.application_id.size());
    total = add(total, optional_text_bytes(request.model_id));
    if (record.response) {
        total = add(total, std::visit(Overloaded{
                                          [](const JsonResponse& json) {
                                              return add(budget::heap_bytes(json.body),
                                                         optional_text_bytes(json.source_json));
                                          },
                                          [](const SseResponse& sse) {
                                              // Each frame costs a flat 72 bytes beside its own
                                              // content: three frames start the sum at 216.
                                              std::uint64_t sum = mul(72, sse.frames.size());
                                              for (const auto& frame : sse.frames)
                                                  sum = add(sum, budget::heap_bytes(frame));
                                              return add(sum, optional_text_bytes(sse.source_json));
                                          },
                                          [](const SpilledResponse&) -> std::uint64_t { return 80; },
                                      },
                                      record.response->kind));
    }
    if (record.transport) total = add(total, budget::heap_bytes(*record.transport));
    // The 64 must equal kCapturedOverhead. With 1000 retained bytes 1064 are charged here, and
    // align_logprobs_with_response returns 1064 when it drops them.
    if (record.provider_logprobs) total = add(total, add(record.provider_logprobs->retained_bytes, 64));
    for (const auto* text : {&record.provider_reasoning, &record.provider_reasoning_source_json,
                             &record.provider_tool_calls_json, &record.deployment_id,
                             &record.gemini_thought_parts_source_json})
        total = add(total, optional_text_bytes(*text));
    // Every slot costs 8 bytes and another 64 in the loop below, so an empty pointer still counts
    // 72.
    total = add(total, mul(8, record.gemini_thought_parts.size()));
    for (const auto& part : record.gemini_thought_parts)
        total = add(total, add(part ? budget::heap_bytes(*part) : 0, 64));
    return total;
}

// Drops the logprobs of a response that is not clean, unless keep is set, and returns the bytes
// the caller can take off its accounting. Zero means nothing was dropped, so a second call on the
// same record cannot release them twice.
std::uint64_t align_logprobs_with_response(Record& record, bool keep) {
    if (keep || clean(record.response) || !record.provider_logprobs) return 0;
    // Computed before the reset, which destroys the count it reads.
    const std::uint64_t released = saturating::add(record.provider_logprobs->retained_bytes, logprobs::kCapturedOverhead);
    record.provider_logprobs.reset();
    return released;
}

}  // namespace qvn::capture::record
