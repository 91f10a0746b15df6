/*
 * Converts normalized events to flat JSON objects and builds events back from a JSON array of such
 * objects. Writing goes through simplified_event, which puts the kind name first and lets
 * ViewWriter add the members of the payload. Reading goes through parse_fixture_events, which
 * hands each element to read_event, and that picks the event type from the "kind" text. The two
 * directions are not mirror images: the reader knows fewer kinds than the writer, and it replaces
 * many missing or mistyped members with defaults instead of reporting them. No state is kept
 * between calls.
 */
#include "events/json_view.hpp"

#include "events/item_metadata.hpp"
#include "events/logprobs.hpp"
#include "failures/stream_errors.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"

#include <array>

namespace qvn::events {
namespace {

namespace bj = boost::json;

// Indexed by the variant index of an event, so the order here must follow the order of the
// alternatives in EventVariant. Moving one without the other mislabels events and still compiles.
// A surplus entry does not compile, but a forgotten one leaves an empty name at the end of the
// array.
constexpr std::array<std::string_view, Event::kKindCount> kViewKindNames = {
    "gemini_thought_part",
    "text_delta",
    "image",
    "refusal_delta",
    "choice_logprobs_delta",
    "provider_text_delta",
    "provider_responses_logprobs",
    "provider_refusal_delta",
    "provider_output_item_started",
    "provider_output_item_completed",
    "reasoning_summary_delta",
    "thinking_delta",
    "thinking_signature",
    "redacted_thinking",
    "encrypted_reasoning",
    "reasoning_text_delta",
    "reasoning_content_delta",
    "tool_call_started",
    "tool_arguments_delta",
    "tool_call_completed",
    "server_tool_use_started",
    "server_tool_arguments_delta",
    "server_tool_use_completed",
    "server_tool_result",
    "hosted_tool_item_started",
    "hosted_tool_item_progress",
    "hosted_tool_item_completed",
    "provider_text_annotation",
    "text_block_started",
    "citation_delta",
    "safeguard_results",
    "usage",
    "completed",
    "incomplete",
    "completed",  // the stop-sequence terminal is not told apart in this view
    "paused_turn",
    "failed",
};

// Stores a number as signed 64-bit whenever it fits, which is also what the Boost.JSON parser does
// with integers it reads. So 9223372036854775807 becomes an int64 value and 9223372036854775808 a
// uint64 one. The 32-bit indexes widen to this parameter and so take the signed form.
bj::value integer(std::uint64_t n) {
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return bj::value(static_cast<std::int64_t>(n));
    return bj::value(n);
}

// Keeps an absent count visible as null, where the caller could otherwise only drop the key or
// write a misleading 0.
bj::value count(const std::optional<std::uint64_t>& n) {
    if (!n) return nullptr;
    return integer(*n);
}

// Writes the members after "kind" for each payload.
struct ViewWriter {
    // Borrowed from the caller, so the writer must not outlive the object. Members are appended
    // with emplace, which keeps the first value of a repeated key; a payload member named "kind"
    // would therefore be lost.
    bj::object& out;

    void operator()(const kinds::GeminiThoughtPart& e) const {
        // Both arms must have the type bj::value for the conditional to compile, hence the
        // explicit null. The key is present either way.
        out.emplace("part", e.part ? *e.part : bj::value(nullptr));
    }
    void operator()(const kinds::TextDelta& e) const { out.emplace("text", e.text); }
    void operator()(const kinds::Image& e) const { out.emplace("url", e.url); }
    void operator()(const kinds::RefusalDelta& e) const { out.emplace("text", e.text); }
    void operator()(const kinds::ChoiceLogprobsDelta& e) const {
        out.emplace("choice_index", integer(e.choice_index));
        // A delta without logprobs still gets the key, with null, so it stays distinct from one
        // whose logprobs object holds two null channels.
        out.emplace("logprobs", e.logprobs ? logprobs::to_json(*e.logprobs) : bj::value(nullptr));
    }
    void operator()(const kinds::ProviderTextDelta& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("text", e.text);
    }
    void operator()(const kinds::ProviderResponsesLogprobs& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("content_index", integer(e.content_index));
        out.emplace("phase", e.phase);
        out.emplace("records", e.records);
    }
    void operator()(const kinds::ProviderRefusalDelta& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("text", e.text);
    }
    // Shared by the started and completed payloads, which have the same member names but are
    // separate types. The id, status and phase are left out when absent, so the shortest view has
    // just kind, output_index and item_type.
    template <class Item>
    void item(const Item& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_type", item_kind_name(e.item_type));
        item_metadata::add_provider_item_metadata(out, e.item_id, e.status, e.phase);
    }
    void operator()(const kinds::ProviderOutputItemStarted& e) const { item(e); }
    void operator()(const kinds::ProviderOutputItemCompleted& e) const { item(e); }
    void operator()(const kinds::ReasoningSummaryDelta& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("summary_index", integer(e.summary_index));
        out.emplace("item_id", e.item_id);
        out.emplace("text", e.text);
    }
    void operator()(const kinds::ThinkingDelta& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("text", e.text);
    }
    void operator()(const kinds::ThinkingSignature& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("signature", e.signature);
    }
    void operator()(const kinds::RedactedThinking& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("data", e.data);
    }
    void operator()(const kinds::EncryptedReasoning& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("encrypted_content", e.encrypted_content);
    }
    void operator()(const kinds::ReasoningTextDelta& e) const { out.emplace("text", e.text); }
    void operator()(const kinds::ReasoningContentDelta& e) const {
        out.emplace("route_sha256", e.route_sha256);
        out.emplace("text", e.text);
    }
    void operator()(const kinds::ToolCallStarted& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("call_id", e.call_id);
        out.emplace("name", e.name);
        // Written only when true. The reader takes a missing "custom" as false, so leaving it out
        // loses nothing.
        if (e.custom) out.emplace("custom", true);
        if (e.namespace_) out.emplace("namespace", *e.namespace_);
        if (e.caller) out.emplace("caller", *e.caller);
    }
    void operator()(const kinds::ToolArgumentsDelta& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("text", e.text);
    }
    // The call's fields are flattened beside "index" instead of being nested under a "call" key.
    // The four optional ones are omitted when absent, and read_event looks for the same flat
    // names.
    void operator()(const kinds::ToolCallCompleted& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("call_id", e.call.call_id);
        out.emplace("name", e.call.name);
        out.emplace("raw_arguments", e.call.raw_arguments);
        if (e.call.namespace_) out.emplace("namespace", *e.call.namespace_);
        if (e.call.caller) out.emplace("caller", *e.call.caller);
        if (e.call.item_id) out.emplace("item_id", *e.call.item_id);
        if (e.call.status) out.emplace("status", item_status_name(*e.call.status));
    }
    void operator()(const kinds::ServerToolUseStarted& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("call_id", e.call_id);
        out.emplace("name", e.name);
    }
    void operator()(const kinds::ServerToolArgumentsDelta& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("text", e.text);
    }
    void operator()(const kinds::ServerToolUseCompleted& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("call_id", e.call.call_id);
        out.emplace("name", e.call.name);
        out.emplace("raw_arguments", e.call.raw_arguments);
    }
    void operator()(const kinds::ServerToolResult& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("block", e.block);
    }
    void operator()(const kinds::HostedToolItemStarted& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("item_type", e.item_type);
        out.emplace("item", e.item);
    }
    void operator()(const kinds::HostedToolItemProgress& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("event_type", e.event_type);
        out.emplace("payload", e.payload);
    }
    void operator()(const kinds::HostedToolItemCompleted& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("item_type", e.item_type);
        out.emplace("item", e.item);
    }
    void operator()(const kinds::ProviderTextAnnotation& e) const {
        out.emplace("output_index", integer(e.output_index));
        out.emplace("item_id", e.item_id);
        out.emplace("annotation", e.annotation);
    }
    void operator()(const kinds::TextBlockStarted& e) const { out.emplace("index", integer(e.index)); }
    void operator()(const kinds::CitationDelta& e) const {
        out.emplace("index", integer(e.index));
        out.emplace("citation", e.citation);
    }
    void operator()(const kinds::SafeguardResults& e) const { out.emplace("results", e.results); }
    // Four counts are always written, as null when unknown, while the two cache creation counts
    // appear only when known. Usage with nothing but 12 input tokens gives input_tokens 12, then
    // null for output_tokens, cached_input_tokens and reasoning_tokens, and no cache creation
    // keys.
    void operator()(const kinds::Usage& e) const {
        const auto& u = e.usage;
        out.emplace("input_tokens", count(u.input_tokens));
        out.emplace("output_tokens", count(u.output_tokens));
        out.emplace("cached_input_tokens", count(u.cached_input_tokens));
        out.emplace("reasoning_tokens", count(u.reasoning_tokens));
        if (u.cache_creation_input_tokens) out.emplace("cache_creation_input_tokens", integer(*u.cache_creation_input_tokens));
        if (u.cache_creation_1h_input_tokens) {
            out.emplace("cache_creation_1h_input_tokens", integer(*u.cache_creation_1h_input_tokens));
        }
    }
    // These terminal events add no members, so their view is the kind alone. The overloads must
    // still exist, because std::visit needs a call that accepts each alternative of the variant.
    void operator()(const kinds::Completed&) const {}
    void operator()(const kinds::Incomplete&) const {}
    // The view is the same as for Completed, so reading it back yields a Completed event.
    void operator()(const kinds::CompletedAtStopSequence&) const {}
    void operator()(const kinds::PausedTurn&) const {}
    // The class and the refusal reason are written as names, not numbers. A missing refusal reason
    // leaves out its key instead of writing null.
    void operator()(const kinds::Failed& e) const {
        out.emplace("failure_class", errors::failure_class_name(e.failure.failure_class));
        out.emplace("safe_message", e.failure.safe_message);
        if (e.failure.refusal_reason) out.emplace("refusal_reason", errors::refusal_reason_name(*e.failure.refusal_reason));
    }
};

// Reading.

std::string string_or_empty(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    if (v && v->is_string()) return std::string(v->get_string());
    return {};
}

// A present but empty string gives an engaged optional holding "", which counts as present in
// checks such as the item_id one in read_event.
std::optional<std::string> optional_string(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

// Returns a copy of the nested object, so the event does not depend on the parsed document once
// that is destroyed.
std::optional<bj::object> optional_object(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    if (v && v->is_object()) return v->get_object();
    return std::nullopt;
}

// A non-negative integer's low 32 bits; anything else reads as 0.
std::uint32_t index_or_zero(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    if (!v) return 0;
    auto n = json::as_u64(*v);
    // The cast wraps and does not clamp: 4294967297 reads as 1, and 4294967296 reads as 0, the
    // same as a missing key.
    return n ? static_cast<std::uint32_t>(*n) : 0;
}

// Keeps all 64 bits, unlike index_or_zero, and reports an unreadable count as absent, so a count
// of 0 stays distinct from no count.
std::optional<std::uint64_t> count_or_absent(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    return v ? json::as_u64(*v) : std::nullopt;
}

// The result has two layers: the outer one says whether the member was acceptable, the inner one
// whether it was there. Missing and null both succeed with an empty inner value. Unlike the
// lenient helpers above, a non-string or an unknown name is an error.
std::expected<std::optional<ProviderOutputItemStatus>, std::string> read_status(const bj::object& object) {
    const bj::value* v = object.if_contains("status");
    if (!v || v->is_null()) return std::optional<ProviderOutputItemStatus>{};
    if (!v->is_string()) return std::unexpected(std::string("provider output item status must be text"));
    std::string_view name(v->get_string());
    auto status = item_status_from_name(name);
    // The name is a view into the parsed object, so it is copied into the message, which outlives
    // that object.
    if (!status) return std::unexpected("unknown provider output item status: " + std::string(name));
    return std::optional<ProviderOutputItemStatus>(*status);
}

// Follows the same rules as read_status: missing or null is an accepted absence, while a
// non-string or unknown name fails.
std::expected<std::optional<MessagePhase>, std::string> read_phase(const bj::object& object) {
    const bj::value* v = object.if_contains("phase");
    if (!v || v->is_null()) return std::optional<MessagePhase>{};
    if (!v->is_string()) return std::unexpected(std::string("provider message phase must be text"));
    std::string_view name(v->get_string());
    auto phase = message_phase_from_name(name);
    if (!phase) return std::unexpected("unknown provider message phase: " + std::string(name));
    return std::optional<MessagePhase>(*phase);
}

// The reader accepts only the item kinds a fixture can describe.
std::expected<ProviderOutputItemKind, std::string> read_item_type(const bj::object& object) {
    const bj::value* v = object.if_contains("item_type");
    // The type is mandatory, so null and missing are errors here, unlike for status and phase.
    if (!v || !v->is_string()) return std::unexpected(std::string("provider output item requires item_type"));
    std::string_view name(v->get_string());
    if (name == "message") return ProviderOutputItemKind::message;
    if (name == "function_call") return ProviderOutputItemKind::function_call;
    if (name == "reasoning") return ProviderOutputItemKind::reasoning;
    return std::unexpected("unknown provider output item kind: " + std::string(name));
}

// Builds one event in two steps: it reads the members that several kinds share, then compares the
// kind with each known name. Every matching branch returns, so the shared text and item_id are
// moved from at most once. Unknown keys are ignored. The caller gets either a complete event or an
// error text.
std::expected<Event, std::string> read_event(const bj::value& element) {
    if (!element.is_object()) return std::unexpected(std::string("event must be an object"));
    const auto& object = element.get_object();
    const bj::value* kind_value = object.if_contains("kind");
    if (!kind_value || !kind_value->is_string()) return std::unexpected(std::string("event requires kind"));
    std::string_view kind(kind_value->get_string());

    std::string text = string_or_empty(object, "text");
    std::uint32_t index = index_or_zero(object, "index");
    std::uint32_t output_index = index_or_zero(object, "output_index");
    std::optional<std::string> item_id = optional_string(object, "item_id");
    // Status and phase are checked before the kind is looked at, so a bad one rejects the event
    // even when its kind uses neither. A text_delta with "status": 5 fails with "provider output
    // item status must be text", and an unknown kind with a bad status reports the status.
    auto status = read_status(object);
    if (!status) return std::unexpected(std::move(status.error()));
    auto phase = read_phase(object);
    if (!phase) return std::unexpected(std::move(phase.error()));

    if (kind == "text_delta") return Event::TextDelta{std::move(text)};
    if (kind == "refusal_delta") return Event::RefusalDelta{std::move(text)};
    if (kind == "reasoning_text_delta") return Event::ReasoningTextDelta{std::move(text)};
    if (kind == "tool_arguments_delta") return Event::ToolArgumentsDelta{index, std::move(text)};
    if (kind == "provider_text_delta") {
        // This is the one kind that insists on an item_id. An empty string passes, since only
        // absence or a non-string value leaves the optional empty.
        if (!item_id) return std::unexpected(std::string("provider text delta requires item_id"));
        return Event::ProviderTextDelta{output_index, std::move(*item_id), std::move(text)};
    }
    // Both kinds carry the same members and differ only in the event type built. The first
    // dereference of status and phase strips the error layer and passes on the optional, so an
    // absent value stays absent in the event.
    if (kind == "provider_output_item_started" || kind == "provider_output_item_completed") {
        auto item_type = read_item_type(object);
        if (!item_type) return std::unexpected(std::move(item_type.error()));
        if (kind == "provider_output_item_started") {
            return Event::ProviderOutputItemStarted{output_index, *item_type, std::move(item_id), *status, *phase};
        }
        return Event::ProviderOutputItemCompleted{output_index, *item_type, std::move(item_id), *status, *phase};
    }
    // The item_id is read again as plain text here, because this payload takes a string and not an
    // optional; a missing id becomes "" instead of an error.
    if (kind == "reasoning_summary_delta") {
        return Event::ReasoningSummaryDelta{output_index, index_or_zero(object, "summary_index"),
                                            string_or_empty(object, "item_id"), std::move(text)};
    }
    if (kind == "encrypted_reasoning") {
        return Event::EncryptedReasoning{output_index, string_or_empty(object, "item_id"),
                                         string_or_empty(object, "encrypted_content")};
    }
    if (kind == "tool_call_started") {
        const bj::value* custom = object.if_contains("custom");
        return Event::ToolCallStarted{index,
                                      string_or_empty(object, "call_id"),
                                      string_or_empty(object, "name"),
                                      custom && custom->is_bool() && custom->get_bool(),
                                      optional_string(object, "namespace"),
                                      optional_object(object, "caller")};
    }
    if (kind == "tool_call_completed") {
        // The values are matched by position, so this list must change together with
        // CompletedToolCall. The item_id comes before the caller, and the false fills a flag that
        // the view has no key for. The id goes in as an optional, so an absent one stays absent.
        CompletedToolCall call{string_or_empty(object, "call_id"),
                               string_or_empty(object, "name"),
                               string_or_empty(object, "raw_arguments"),
                               optional_string(object, "namespace"),
                               std::move(item_id),
                               optional_object(object, "caller"),
                               false,
                               *status};
        return Event::ToolCallCompleted{index, std::move(call)};
    }
    // In the hosted tool kinds, "item" and "payload" have to be JSON strings. A nested object
    // under either key is not serialized; string_or_empty turns it into empty text.
    if (kind == "hosted_tool_item_started") {
        return Event::HostedToolItemStarted{output_index, string_or_empty(object, "item_id"),
                                            string_or_empty(object, "item_type"), string_or_empty(object, "item")};
    }
    if (kind == "hosted_tool_item_completed") {
        return Event::HostedToolItemCompleted{output_index, string_or_empty(object, "item_id"),
                                              string_or_empty(object, "item_type"), string_or_empty(object, "item")};
    }
    if (kind == "hosted_tool_item_progress") {
        return Event::HostedToolItemProgress{output_index, string_or_empty(object, "item_id"),
                                             string_or_empty(object, "event_type"), string_or_empty(object, "payload")};
    }
    if (kind == "provider_text_annotation") {
        return Event::ProviderTextAnnotation{output_index, string_or_empty(object, "item_id"),
                                             string_or_empty(object, "annotation")};
    }
    // Each count is independent: one that is missing or is not a non-negative integer stays absent
    // while the others are kept, so an object with only the kind gives a usage event with no
    // counts.
    if (kind == "usage") {
        Usage usage;
        usage.input_tokens = count_or_absent(object, "input_tokens");
        usage.output_tokens = count_or_absent(object, "output_tokens");
        usage.cached_input_tokens = count_or_absent(object, "cached_input_tokens");
        usage.cache_creation_input_tokens = count_or_absent(object, "cache_creation_input_tokens");
        usage.cache_creation_1h_input_tokens = count_or_absent(object, "cache_creation_1h_input_tokens");
        usage.reasoning_tokens = count_or_absent(object, "reasoning_tokens");
        return Event::Usage{std::move(usage)};
    }
    if (kind == "completed") return Event::Completed{};
    if (kind == "incomplete") return Event::Incomplete{};
    if (kind == "failed") {
        // Missing, mistyped and empty text all arrive here as "", so a failed event does not end
        // up with an empty message. The failure class is fixed, and a "failure_class" member in
        // the object is not consulted.
        if (text.empty()) text = stream_errors::kStreamFailedMessage;
        return Event::Failed{errors::Failure::make(errors::FailureClass::provider_internal, std::move(text))};
    }
    // Kinds that exist in the name table but have no branch above, such as "thinking_delta" or
    // "paused_turn", end here as well as misspelt ones.
    return std::unexpected("unknown event kind: " + std::string(kind));
}

}  // namespace

// A number past the end of the table gives an empty view instead of reading outside the array. The
// names are literals, so the returned view stays valid for the whole run.
std::string_view view_kind_name(std::size_t kind) { return kind < kViewKindNames.size() ? kViewKindNames[kind] : ""; }

bj::object simplified_event(const Event& event) {
    bj::object out;
    // A capacity hint, not a limit: a completed tool call with all its optional members has nine
    // with the kind, and the object grows to take it.
    out.reserve(8);
    // Must come before the visit, because a Boost.JSON object keeps insertion order and the view
    // promises the kind first.
    out.emplace("kind", kViewKindNames[event.index()]);
    // The cast gives std::visit the variant itself instead of the Event wrapped around it.
    std::visit(ViewWriter{out}, static_cast<const EventVariant&>(event));
    return out;
}

// Text that does not parse or is not an array fails with an "invalid events" message, while an
// error from read_event is passed on unchanged and without the element's position. An empty array
// is valid and gives an empty vector.
std::expected<std::vector<Event>, std::string> parse_fixture_events(std::string_view text) {
    auto parsed = json::parse_lenient(text);
    if (!parsed) return std::unexpected("invalid events: " + parsed.error().message);
    if (!parsed->is_array()) {
        return std::unexpected("invalid events: expected an array, found " + std::string(json::type_name(*parsed)));
    }
    // A reference into the parsed document, which must stay alive until the loop ends.
    const auto& array = parsed->get_array();
    std::vector<Event> events;
    events.reserve(array.size());
    for (const auto& element : array) {
        auto event = read_event(element);
        // Returning here discards the events already read, so a caller never receives a partial
        // list.
        if (!event) return std::unexpected(std::move(event.error()));
        events.push_back(std::move(*event));
    }
    return events;
}

}  // namespace qvn::events
