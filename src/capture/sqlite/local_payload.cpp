/*
 * Builds the JSON text stored for one captured exchange and the stable identifier that goes with
 * it. Both are written through a `budget::Writer` over a `budget::Limited` buffer, and a writer
 * failure is looked for once at the end instead of after each call. Small helpers pick the episode
 * and parent ids out of the request context and accept a null context or members of another type.
 * The order of the writer calls is the layout of the stored JSON, so moving one changes the
 * format.
 */
#include "capture/sqlite/local_payload.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "capture/record/budget.hpp"

#include <limits>

namespace qvn::capture::local_payload {
namespace {

constexpr std::size_t kMaximumConversationIdBytes = 512;

// Folds four cases into one null result: no value, a value that is not an object, no such key, and
// a member that is not an object. The pointer leads into the caller's JSON.
const boost::json::object* object_member(const boost::json::value* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    const auto* member = value->get_object().if_contains(key);
    return member && member->is_object() ? &member->get_object() : nullptr;
}

// The conversation id of the request's metadata when it is a usable name, else the context's
// session id, else nothing (written as null).
std::optional<std::string_view> episode_id(const boost::json::value* context) {
    const boost::json::object* request = object_member(context, "request");
    if (request) {
        const auto* metadata = request->if_contains("metadata");
        if (metadata && metadata->is_object()) {
            const auto* conversation = metadata->get_object().if_contains("conversation_id");
            if (conversation && conversation->is_string()) {
                const std::string_view id = conversation->get_string();
                // Blankness is judged on the trimmed text, but the id is returned as it stands,
                // spaces included. An id of 513 bytes or of spaces only is passed over in favour
                // of the session id.
                if (id.size() <= kMaximumConversationIdBytes && !utf8::trim_white_space(id).empty()) return id;
            }
        }
    }
    if (context && context->is_object()) {
        const auto* session = context->get_object().if_contains("session_id");
        // The session id needs only to be a string; neither its length nor blankness is checked.
        // The view points into the context, which must outlive it.
        if (session && session->is_string()) return std::string_view(session->get_string());
    }
    return std::nullopt;
}

// The member is handed on whatever its type, so a number or an explicit null is written into the
// payload as it came.
const boost::json::value* previous_response_id(const boost::json::value* context) {
    const boost::json::object* request = object_member(context, "request");
    return request ? request->if_contains("previous_response_id") : nullptr;
}

void value_or_null(budget::Writer& writer, const boost::json::value* value) {
    if (value) {
        writer.value(*value);
    } else {
        writer.null();
    }
}

}  // namespace

std::optional<std::string> experience_id(const record::Record& record) {
    const auto& request = record.request;
    // The limit is the largest possible size, so the length of the ids is no reason for a failure
    // here.
    budget::Limited out(std::numeric_limits<std::size_t>::max());
    budget::Writer writer(out);
    // Quoting each part keeps the boundaries in the hashed text: the scopes ("a", "bc") and ("ab",
    // "c") give different arrays, where plain joining would give the same bytes.
    writer.raw("[");
    writer.string(request.scope.identity_id);
    writer.raw(",");
    writer.string(request.scope.application_id);
    writer.raw(",");
    writer.string(request.request_id);
    writer.raw(",");
    writer.string(record::protocol_name(request.protocol));
    writer.raw("]");
    if (writer.failed()) return std::nullopt;
    const auto digest = sha256::of({out.view()});
    if (!digest) return std::nullopt;
    // The result has 75 characters: 11 of prefix and 64 hex digits for the 32 digest bytes.
    std::string id = "experience-";
    hex::append_lower(id, *digest);
    return id;
}

std::optional<std::string> Experience::write(std::size_t limit) const {
    const auto& request = record.request;
    const boost::json::value* context = request.context.get();
    // Looked up once and written twice, as `parent_response_id` at the top and as
    // `previous_response_id` inside `request`, so the two agree.
    const boost::json::value* parent = previous_response_id(context);
    budget::Limited out(limit);
    budget::Writer writer(out);
    writer.raw("{");
    // The flag marks the first member of an object, which takes no comma before it. A member put
    // in front of this one must take over the `true`.
    writer.key("schema_version", true);
    writer.unsigned_number(1);
    writer.key("experience_id", false);
    writer.string(experience_id);
    writer.key("response_id", false);
    writer.string(response_id);
    writer.key("episode_id", false);
    if (auto episode = episode_id(context)) {
        writer.string(*episode);
    } else {
        writer.null();
    }
    writer.key("parent_response_id", false);
    value_or_null(writer, parent);
    writer.key("scope", false);
    writer.raw("{");
    writer.key("user_id", true);
    writer.string(request.scope.identity_id);
    writer.key("application_id", false);
    writer.string(request.scope.application_id);
    writer.raw("}");
    writer.key("protocol", false);
    writer.string(record::protocol_name(request.protocol));
    writer.key("captured_at", false);
    writer.float_number(record.captured_at);

    writer.key("request", false);
    writer.raw("{");
    writer.key("qvn_context", true);
    value_or_null(writer, context);
    writer.key("qvn_capture_output", false);
    writer.raw("{");
    record::write_response(writer, record.response, true);
    const record::DurableReasoning reasoning = record::Record::durable_reasoning(record);
    record::write_optional_text(writer, "provider_reasoning", reasoning.reasoning);
    record::write_optional_text(writer, "provider_reasoning_source_json", reasoning.source_json);
    record::write_optional_text(writer, "provider_tool_calls_json", record.provider_tool_calls_json);
    record::write_metrics(writer, record.metrics, false);
    const record::DurableGeminiParts parts = record::Record::durable_gemini_parts(record);
    record::write_gemini_parts(writer, parts);
    record::write_optional_text(writer, "gemini_thought_parts_source_json", parts.source_json);
    // Unlike the members written as null when absent, log probabilities that are not marked as
    // injected leave no member at all.
    if (record.provider_logprobs && record.provider_logprobs->logprobs_injected)
        record::write_logprobs(writer, *record.provider_logprobs, false);
    writer.raw("}");
    writer.key("previous_response_id", false);
    value_or_null(writer, parent);
    writer.raw("}");

    writer.key("response", false);
    writer.value(response);
    writer.key("provenance", false);
    writer.raw("{");
    writer.key("source_id", true);
    writer.string(request.request_id);
    record::write_optional_text(writer, "model_id", request.model_id);
    record::write_optional_text(writer, "deployment_id", record.deployment_id);
    writer.raw("}");
    writer.raw("}");
    // Must come before the buffer is taken: after a failure it may hold only the beginning of the
    // JSON.
    if (writer.failed()) return std::nullopt;
    std::string text = std::move(out).take();
    // The check covers the finished text, so one invalid byte from any captured string drops the
    // whole payload. The row goes into a TEXT column bound as UTF-8.
    if (!utf8::valid(text)) return std::nullopt;
    return text;
}

}  // namespace qvn::capture::local_payload
