/*
 * Encodes provider events as the server-sent events of a Responses stream. The caller sets the
 * optional web search, prelude and sealed reasoning, calls start once, then feeds events until a
 * terminal one finishes the stream. Both paths go through dispatch, which picks a handler by event
 * type; the handlers share the item maps, the slot list that fixes output order, and one running
 * sequence number. The whole response can be rendered as text for a frame or as a JSON tree for
 * callers that want the object.
 */
#include "encoders/encode_responses/encode_responses.hpp"

#include "base/saturating.hpp"
#include "encoders/encode/encode.hpp"
#include "encoders/encode/event_visit.hpp"
#include "encoders/encode/server_tool_usage.hpp"
#include "json/writer.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode_responses/event_frame.hpp"

#include <boost/json/array.hpp>

namespace qvn::encode_responses {

namespace {

namespace bj = boost::json;
using E = events::Event;
using encode::OneOf;
using encode::protocol_violation;

constexpr std::string_view kStartedTwice = "Responses stream was started more than once.";
constexpr std::string_view kNotStarted = "Responses stream must be started before provider events.";
constexpr std::string_view kAfterTerminal = "Responses stream received an event after its terminal.";
constexpr std::string_view kImage = "Generated image output requires Chat Completions or the Images API.";
constexpr std::string_view kChatLogprobs = "Chat token probabilities cannot be projected on this surface.";
constexpr std::string_view kServerTool = "Responses cannot represent a provider server tool.";
constexpr std::string_view kFailedFallback = "Gateway stream failed.";

// The gateway web-search item: {"type":"web_search_call","id","status":"completed","action"}.
std::string web_search_item(const WebSearch& search, std::string_view item_id) {
    bj::object action;
    action["type"] = "search";
    action["query"] = search.query;
    if (search.include_sources) {
        // With sources requested the array is present even if it ends up empty, since results
        // without a URL are skipped.
        bj::array sources;
        for (const auto& result : search.results) {
            if (result.url.empty()) continue;
            bj::object source;
            source["type"] = "url";
            source["url"] = result.url;
            sources.emplace_back(std::move(source));
        }
        action["sources"] = std::move(sources);
    }
    bj::object item;
    item["type"] = "web_search_call";
    item["id"] = item_id;
    item["status"] = "completed";
    item["action"] = std::move(action);
    return encode::compact_json(item);
}

}  // namespace

ResponsesSseEncoder ResponsesSseEncoder::make(std::string_view request_id, std::string_view model,
                                              std::int64_t created_at, envelope::ResponsesEnvelope envelope) {
    // Built around the envelope: a default one first would make its default members only to
    // drop them.
    ResponsesSseEncoder encoder(std::move(envelope));
    encoder.response_id_ = encode::stable_public_id("resp", request_id);
    encoder.message_id_ = encode::stable_public_id("msg", request_id);
    encoder.model_ = model;
    encoder.created_at_ = created_at;
    return encoder;
}

// The sequence number is taken as soon as the frame is begun, so frames must be begun in the order
// in which they are to appear in the stream.
output::EventFrame ResponsesSseEncoder::begin_event(FrameBuffer& out, std::string_view name) {
    return output::EventFrame(out, name, sequence_number_++);
}

void ResponsesSseEncoder::event(std::string_view name, const bj::value& payload, FrameBuffer& out) {
    const bj::object* members = payload.if_object();
    // Streaming such a payload after the head members would write the same key twice, so this case
    // is merged in a tree first. For event "a" with payload {"type":"b"}, the event line says "a"
    // and the data says "b".
    if (members && (members->contains("type") || members->contains("sequence_number"))) {
        // A payload member named like a head member takes the head member's place.
        bj::object object;
        object.reserve(members->size() + 2);
        object["type"] = name;
        // A number is used up here even when the payload brings its own "sequence_number" and
        // overwrites this one.
        object["sequence_number"] = sequence_number_++;
        // Assigning to an existing key changes its value but not its place, so the head members
        // stay in front.
        for (const auto& member : *members) object[member.key()] = member.value();
        auto& buffer = out.buffer();
        buffer += "event: ";
        buffer += name;
        buffer += "\ndata: ";
        encode::append_json(buffer, object);
        buffer += "\n\n";
        out.end_frame();
        return;
    }
    auto frame = begin_event(out, name);
    // A payload that is not an object adds no members, and the frame goes out with its head alone.
    if (members)
        for (const auto& member : *members) frame.json(member.key(), member.value());
    frame.end();
}

// The text is copied because the buffer it views ends with this call.
std::string ResponsesSseEncoder::event(std::string_view name, const bj::value& payload) {
    FrameBuffer out;
    event(name, payload, out);
    return std::string(out.text());
}

std::expected<void, errors::PublicError> ResponsesSseEncoder::start(FrameBuffer& out) {
    if (started_) return std::unexpected(protocol_violation(kStartedTwice));
    // Set before anything can fail, so a start that returned an error cannot be tried again on the
    // same encoder.
    started_ = true;
    // Marks where this call's frames begin, so that a failure can drop them and leave alone what
    // the caller already had in the buffer.
    auto mark = out.mark();
    std::string created;
    created.reserve(512);
    // Rendered once for both opening events, before the web search or prelude adds any item, and
    // with usage still null.
    append_response(created, "in_progress", nullptr);
    begin_event(out, "response.created").raw("response", created).end();
    begin_event(out, "response.in_progress").raw("response", created).end();

    // A failure takes back every frame of this call, the two opening events included, so the
    // caller never gets half a start.
    auto fail = [&](errors::PublicError error) -> Result {
        out.rollback(mark);
        return std::unexpected(std::move(error));
    };
    if (web_search) {
        std::string item_id = encode::stable_public_id("wsgw", response_id_ + ":web_search");
        std::string item = web_search_item(*web_search, item_id);
        // The search results are already known, so the item is opened and closed at once, with the
        // same "completed" content in both events. The id and item are copied here because the
        // closing event below still needs them and takes them over by move.
        auto opened = dispatch(E::HostedToolItemStarted{kGatewayWebSearchIndex, item_id, "web_search_call", item}, out);
        if (!opened) return fail(std::move(opened.error()));
        auto closed = dispatch(
            E::HostedToolItemCompleted{kGatewayWebSearchIndex, std::move(item_id), "web_search_call", std::move(item)},
            out);
        if (!closed) return fail(std::move(closed.error()));
    }
    if (prelude) {
        for (const auto& event : prelude->events) {
            // dispatch does not check for a finished stream, so the test that feed makes is
            // repeated for each prelude event. A prelude may end with a terminal event, but
            // nothing may follow it.
            if (finished_) return fail(protocol_violation(kAfterTerminal));
            auto fed = dispatch(event, out);
            if (!fed) return fail(std::move(fed.error()));
        }
    }
    return {};
}

std::expected<std::vector<std::string>, errors::PublicError> ResponsesSseEncoder::start() {
    // Runs the buffer overload, so both forms of start share the same checks and the same frames.
    return encode::collect_frames([&](FrameBuffer& out) { return start(out); });
}

std::expected<std::vector<std::string>, errors::PublicError> ResponsesSseEncoder::feed(const events::Event& event) {
    return encode::collect_frames([&](FrameBuffer& out) { return feed(event, out); });
}

// Calls must come after a successful or failed start and before the terminal event; outside that
// span the event is refused before any handler sees it.
std::expected<void, errors::PublicError> ResponsesSseEncoder::feed(const events::Event& event, FrameBuffer& out) {
    if (!started_) return std::unexpected(protocol_violation(kNotStarted));
    if (finished_) return std::unexpected(protocol_violation(kAfterTerminal));
    auto mark = out.mark();
    auto done = dispatch(event, out);
    // Drops the frames this event wrote before it failed and keeps those of earlier events in the
    // same buffer. Only the buffer is taken back.
    if (!done) out.rollback(mark);
    return done;
}

// Neither checks the stream's state nor rolls back; start and feed do both around it, so a new
// caller has to do the same.
ResponsesSseEncoder::Result ResponsesSseEncoder::dispatch(const events::Event& event, FrameBuffer& out) {
    using state::MessageKey;
    return encode::visit(
        event,
        [&](const E::TextDelta& e) -> Result {
            // This delta names no output item, so it joins the inferred message and passes no item
            // id. The provider variants below are keyed by output index instead: deltas for
            // indexes 0 and 2 go to two separate messages. The boolean tells text (true) from a
            // refusal (false).
            return content_delta(MessageKey::inferred(), nullptr, true, e.text, out);
        },
        [&](const E::Image&) -> Result { return std::unexpected(protocol_violation(kImage)); },
        [&](const E::RefusalDelta& e) -> Result {
            return content_delta(MessageKey::inferred(), nullptr, false, e.text, out);
        },
        [&](const E::ChoiceLogprobsDelta&) -> Result { return std::unexpected(protocol_violation(kChatLogprobs)); },
        [&](const E::ProviderTextDelta& e) -> Result {
            return content_delta(MessageKey::provider(e.output_index), &e.item_id, true, e.text, out);
        },
        [&](const E::ProviderResponsesLogprobs& e) -> Result { return probability_records(e, out); },
        [&](const E::ProviderRefusalDelta& e) -> Result {
            return content_delta(MessageKey::provider(e.output_index), &e.item_id, false, e.text, out);
        },
        [&](const E::ProviderOutputItemStarted& e) -> Result {
            return provider_output_item_started(e.output_index, e.item_id, e.item_type, e.status, e.phase, out);
        },
        [&](const E::ProviderOutputItemCompleted& e) -> Result {
            return provider_output_item_completed(e.output_index, e.item_id, e.item_type, e.status, e.phase, out);
        },
        [&](const E::ReasoningSummaryDelta& e) -> Result {
            // Suppressed reasoning is accepted and dropped without an error, so the stream goes
            // on. The same test guards thinking deltas, while encrypted reasoning is handed on
            // without it.
            if (envelope_.reasoning_suppressed) return {};
            return reasoning_summary_delta(e.output_index, e.summary_index, e.item_id, e.text, out);
        },
        [&](const E::ThinkingDelta& e) -> Result {
            if (envelope_.reasoning_suppressed) return {};
            return thinking_delta(e.index, e.text, out);
        },
        [&](const E::EncryptedReasoning& e) -> Result {
            return encrypted_reasoning(e.output_index, e.item_id, e.encrypted_content, out);
        },
        [&](const E::ReasoningTextDelta& e) -> Result { return displayed_reasoning(e.text, out); },
        [&](const E::ReasoningContentDelta& e) -> Result { return route_reasoning(e.route_sha256, e.text, out); },
        [&](const E::ToolCallStarted& e) -> Result { return tool_started(e, out); },
        [&](const E::ToolArgumentsDelta& e) -> Result { return tool_arguments(e.index, e.text, out); },
        [&](const E::ToolCallCompleted& e) -> Result { return tool_completed(e.index, e.call, out); },
        [&](const OneOf<E::ServerToolUseStarted, E::ServerToolArgumentsDelta, E::ServerToolUseCompleted,
                        E::ServerToolResult> auto&) -> Result {
            // An error, unlike the group at the end of this visit, which is dropped silently: a
            // server tool event stops the call instead of vanishing from the answer.
            return std::unexpected(protocol_violation(kServerTool));
        },
        [&](const E::HostedToolItemStarted& e) -> Result { return hosted_started(e.output_index, e.item, out); },
        [&](const E::HostedToolItemProgress& e) -> Result {
            return hosted_progress(e.output_index, e.event_type, e.payload, out);
        },
        [&](const E::HostedToolItemCompleted& e) -> Result { return hosted_completed(e.output_index, e.item, out); },
        [&](const E::ProviderTextAnnotation& e) -> Result {
            return text_annotation(e.output_index, e.item_id, e.annotation, out);
        },
        [&](const E::Usage& e) -> Result {
            // The last complete usage wins, and a partial one arriving later does not erase it. No
            // frame is written here; the numbers first show in the terminal response, so they must
            // arrive before the terminal event.
            if (e.usage.is_complete()) usage_ = e.usage;
            return {};
        },
        [&](const OneOf<E::Completed, E::CompletedAtStopSequence, E::PausedTurn> auto&) -> Result {
            // The three kinds share one status, so a stop sequence or a paused turn cannot be told
            // from a normal end in the response.
            return finish("completed", nullptr, out);
        },
        [&](const E::Incomplete&) -> Result { return finish("incomplete", nullptr, out); },
        [&](const E::Failed& e) -> Result { return finish("failed", &e.failure, out); },
        // No Responses form.
        [](const OneOf<E::GeminiThoughtPart, E::ThinkingSignature, E::RedactedThinking, E::TextBlockStarted,
                       E::CitationDelta, E::SafeguardResults> auto&) -> Result { return {}; });
}

bj::value ResponsesSseEncoder::usage_object() const {
    // Without a usage that reported its totals the member is null, not an object of zeros as in
    // the Messages form.
    if (!usage_ || !usage_->is_complete()) return nullptr;
    const auto& usage = *usage_;
    bj::object object;
    object.reserve(8);
    // The input total is reported whole. Cached and cache-write tokens appear as details of it and
    // are not subtracted: 1000 input with 600 cached stays 1000.
    object["input_tokens"] = *usage.input_tokens;
    bj::object input_details;
    input_details["cached_tokens"] = usage.cached_input_tokens.value_or(0);
    input_details["cache_write_tokens"] = usage.cache_creation_input_tokens.value_or(0);
    // Present only if the provider reported it, whereas the two counts above fall back to 0.
    if (usage.cache_creation_1h_input_tokens) input_details["cache_write_1h_tokens"] = *usage.cache_creation_1h_input_tokens;
    object["input_tokens_details"] = std::move(input_details);
    object["output_tokens"] = *usage.output_tokens;
    object["output_tokens_details"] = bj::object{{"reasoning_tokens", usage.reasoning_tokens.value_or(0)}};
    // Only the two totals are added, as the detail counts are already part of them: 1200 input and
    // 300 output give 1500. The sum saturates instead of wrapping.
    object["total_tokens"] = saturating::add(*usage.input_tokens, *usage.output_tokens);
    auto unreported = events::Usage::unreported_token_details(usage);
    if (!unreported.empty()) {
        bj::array names;
        for (auto name : unreported) names.emplace_back(name);
        object["unreported_token_details"] = std::move(names);
    }
    namespace usage_counts = encode::server_tool_usage;
    if (web_search) usage_counts::set_web_search(object, usage_counts::kDetailsMember, web_search->requests);
    // A missing prelude and one with zero rounds are treated alike: neither adds a tool search
    // count.
    std::uint32_t rounds = prelude ? prelude->rounds : 0;
    if (rounds != 0) usage_counts::set_tool_search(object, usage_counts::kDetailsMember, rounds);
    return object;
}

// Writes the common case straight to text without building a tree. Keys, order and conditions must
// match usage_object, or the streamed usage would differ from the one in terminal_response.
void ResponsesSseEncoder::append_usage(std::string& out) const {
    // The hosted-tool counts are placed by the shared helpers, on the tree.
    if (!usage_ || !usage_->is_complete() || web_search || (prelude && prelude->rounds != 0)) {
        // This path also covers an absent or incomplete usage, for which the tree is just null.
        encode::append_json(out, usage_object());
        return;
    }
    const auto& usage = *usage_;
    out += "{\"input_tokens\":";
    encode::append_json_integer(out, *usage.input_tokens);
    out += ",\"input_tokens_details\":{\"cached_tokens\":";
    encode::append_json_integer(out, usage.cached_input_tokens.value_or(0));
    out += ",\"cache_write_tokens\":";
    encode::append_json_integer(out, usage.cache_creation_input_tokens.value_or(0));
    if (usage.cache_creation_1h_input_tokens) {
        out += ",\"cache_write_1h_tokens\":";
        encode::append_json_integer(out, *usage.cache_creation_1h_input_tokens);
    }
    out += "},\"output_tokens\":";
    encode::append_json_integer(out, *usage.output_tokens);
    out += ",\"output_tokens_details\":{\"reasoning_tokens\":";
    encode::append_json_integer(out, usage.reasoning_tokens.value_or(0));
    out += "},\"total_tokens\":";
    encode::append_json_integer(out, saturating::add(*usage.input_tokens, *usage.output_tokens));
    auto unreported = events::Usage::unreported_token_details(usage);
    if (!unreported.empty()) {
        out += ",\"unreported_token_details\":";
        encode::append_json_string_array(out, unreported);
    }
    out += '}';
}

// The text counterpart of response(). The two must list the same members in the same order and
// under the same conditions, since the aggregated body is taken from the tree while a stream
// client reads this text.
void ResponsesSseEncoder::append_response(std::string& out, std::string_view status,
                                          const errors::Failure* failure) const {
    // Any status other than these two, "failed" included, shows the items as incomplete.
    const state::StatusCode code =
        status == "in_progress" ? state::kInProgress : (status == "completed" ? state::kCompleted : state::kIncomplete);
    const bool terminal = status != "in_progress";
    const bool include_encrypted = envelope_.include_encrypted_reasoning;

    out += "{\"id\":";
    encode::append_json_string(out, response_id_);
    out += ",\"object\":\"response\",\"created_at\":";
    encode::append_json_integer(out, created_at_);
    out += ",\"completed_at\":";
    if (status == "completed") {
        // Repeats the creation time, as the encoder reads no clock of its own; the other statuses
        // give null.
        encode::append_json_integer(out, created_at_);
    } else {
        out += "null";
    }
    out += ",\"status\":";
    encode::append_json_string(out, status);
    out += ",\"error\":";
    if (status == "failed") {
        out += "{\"code\":\"server_error\",\"message\":";
        // The client sees the failure's safe_message, or a fixed text when the caller passed no
        // failure.
        encode::append_json_string(out, failure ? std::string_view(failure->safe_message) : kFailedFallback);
        out += '}';
    } else {
        out += "null";
    }
    // The reason is fixed, so every response with the status "incomplete" names the output limit.
    out += status == "incomplete" ? ",\"incomplete_details\":{\"reason\":\"max_output_tokens\"}"
                                  : ",\"incomplete_details\":null";
    out += ",\"instructions\":null,\"metadata\":";
    encode::append_json(out, envelope_.metadata);
    out += ",\"model\":";
    encode::append_json_string(out, model_);
    out += ",\"output\":[";
    bool first = true;
    // Called only once an item has been found, so a slot without one leaves no stray comma: slots
    // A, B, C with B not yet started give "A,C".
    auto next = [&] {
        if (!first) out += ',';
        first = false;
    };
    // A slot holds only a kind and a key; the item itself is in the map for that kind. Walking the
    // slots and not the maps keeps the output in slot order.
    for (const auto& slot : slots_) {
        switch (slot.kind) {
            case state::OutputSlot::Kind::message: {
                auto found = messages_.find(slot.message);
                if (found == messages_.end()) break;
                next();
                found->second.append_item_at_phase(out, terminal, code, "terminal");
                break;
            }
            case state::OutputSlot::Kind::tool: {
                auto found = tools_.find(slot.index);
                // The slot may have been reserved by an announcement whose tool start has not
                // arrived, in which case it is passed over.
                if (found == tools_.end()) break;
                next();
                encode::append_json(out, found->second.item(code));
                break;
            }
            case state::OutputSlot::Kind::reasoning: {
                auto found = reasoning_.find(slot.index);
                if (found == reasoning_.end()) break;
                next();
                encode::append_json(out, found->second.item(terminal, code, include_encrypted));
                break;
            }
            case state::OutputSlot::Kind::hosted: {
                auto found = hosted_.find(slot.index);
                if (found == hosted_.end()) break;
                next();
                // Written as stored, with no status code applied, unlike the other kinds.
                encode::append_json(out, found->second.item);
                break;
            }
            case state::OutputSlot::Kind::route_reasoning:
                if (!route_reasoning_) break;
                next();
                encode::append_json(out, route_reasoning_->item(terminal, code, include_encrypted));
                break;
        }
    }
    out += "],\"parallel_tool_calls\":";
    out += envelope_.parallel_tool_calls ? "true" : "false";
    out += ",\"temperature\":";
    encode::append_json(out, envelope_.temperature);
    out += ",\"top_p\":";
    encode::append_json(out, envelope_.top_p);
    out += ",\"reasoning\":";
    encode::append_json(out, envelope_.reasoning);
    out += ",\"tool_choice\":";
    encode::append_json(out, envelope_.tool_choice);
    out += ",\"tools\":";
    encode::append_json(out, envelope_.tools);
    out += ",\"max_output_tokens\":";
    encode::append_json(out, envelope_.max_output_tokens);
    out += ",\"previous_response_id\":";
    encode::append_json(out, envelope_.previous_response_id);
    out += ",\"usage\":";
    // Usage stays null while the response is in progress, even if complete numbers have already
    // arrived.
    if (terminal) {
        append_usage(out);
    } else {
        out += "null";
    }
    // The key appears only when some parameter was ignored; otherwise it is left out, not written
    // as an empty array.
    if (!envelope_.ignored_parameters.empty()) {
        out += ',';
        encode::append_json_string(out, encode::kIgnoredParametersKey);
        out += ':';
        encode::append_json_string_array(out, envelope_.ignored_parameters);
    }
    out += '}';
}

// Gives nothing until finish has stored the final status. Afterwards each call builds a new object
// from the encoder's state, using the encoder's own copy of the failure, so the event that carried
// it may be gone.
std::optional<bj::object> ResponsesSseEncoder::terminal_response() const {
    if (!finished_) return std::nullopt;
    return response(terminal_status_, terminal_failure_ ? &*terminal_failure_ : nullptr);
}

// Members keep the order in which they are inserted, so the order of the assignments below is the
// order a client sees and has to follow append_response.
bj::object ResponsesSseEncoder::response(std::string_view status, const errors::Failure* failure) const {
    const state::StatusCode code =
        status == "in_progress" ? state::kInProgress : (status == "completed" ? state::kCompleted : state::kIncomplete);
    const bool terminal = status != "in_progress";
    const bool include_encrypted = envelope_.include_encrypted_reasoning;

    bj::array output;
    // An upper bound, as slots without an item add nothing.
    output.reserve(slots_.size());
    for (const auto& slot : slots_) {
        switch (slot.kind) {
            case state::OutputSlot::Kind::message: {
                auto found = messages_.find(slot.message);
                if (found != messages_.end()) output.emplace_back(found->second.item_at_phase(terminal, code, "terminal"));
                break;
            }
            case state::OutputSlot::Kind::tool: {
                // A provider's call announcement reserves a slot before its tool start; until
                // that start there is no item to list.
                auto found = tools_.find(slot.index);
                if (found != tools_.end()) output.emplace_back(found->second.item(code));
                break;
            }
            case state::OutputSlot::Kind::reasoning: {
                auto found = reasoning_.find(slot.index);
                if (found != reasoning_.end())
                    output.emplace_back(found->second.item(terminal, code, include_encrypted));
                break;
            }
            case state::OutputSlot::Kind::hosted: {
                auto found = hosted_.find(slot.index);
                if (found != hosted_.end()) output.emplace_back(found->second.item);
                break;
            }
            case state::OutputSlot::Kind::route_reasoning:
                if (route_reasoning_) output.emplace_back(route_reasoning_->item(terminal, code, include_encrypted));
                break;
        }
    }

    bj::object object;
    // Twenty members that are written in every case, plus the optional list of ignored parameters.
    object.reserve(21);
    object["id"] = response_id_;
    object["object"] = "response";
    object["created_at"] = created_at_;
    if (status == "completed") {
        object["completed_at"] = created_at_;
    } else {
        object["completed_at"] = nullptr;
    }
    object["status"] = status;
    if (status == "failed") {
        bj::object error;
        error["code"] = "server_error";
        error["message"] = failure ? std::string_view(failure->safe_message) : kFailedFallback;
        object["error"] = std::move(error);
    } else {
        object["error"] = nullptr;
    }
    if (status == "incomplete") {
        object["incomplete_details"] = bj::object{{"reason", "max_output_tokens"}};
    } else {
        object["incomplete_details"] = nullptr;
    }
    object["instructions"] = nullptr;
    // The envelope's values are copied, not moved: the method is const and may be called again for
    // the same response.
    object["metadata"] = envelope_.metadata;
    object["model"] = model_;
    object["output"] = std::move(output);
    object["parallel_tool_calls"] = envelope_.parallel_tool_calls;
    object["temperature"] = envelope_.temperature;
    object["top_p"] = envelope_.top_p;
    object["reasoning"] = envelope_.reasoning;
    object["tool_choice"] = envelope_.tool_choice;
    object["tools"] = envelope_.tools;
    object["max_output_tokens"] = envelope_.max_output_tokens;
    object["previous_response_id"] = envelope_.previous_response_id;
    // The same rule as in the text form: the numbers appear only in a terminal response.
    object["usage"] = terminal ? usage_object() : bj::value(nullptr);
    if (!envelope_.ignored_parameters.empty()) {
        bj::array names;
        names.reserve(envelope_.ignored_parameters.size());
        for (const auto& name : envelope_.ignored_parameters) names.emplace_back(name);
        object[encode::kIgnoredParametersKey] = std::move(names);
    }
    return object;
}

}  // namespace qvn::encode_responses
