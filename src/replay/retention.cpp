/*
 * Gathers what a provider's event stream produced (texts, reasoning, tool calls and hosted items)
 * and turns it into one JSON argument for a bridge call. Events must reach track in stream order,
 * because later ones look up entries that earlier ones made, and a terminal event closes whatever
 * is still open. The argument is written from the state as it stands, so statuses are settled only
 * once the terminal event has been tracked. After a refusal or an overflow no call is made, and
 * that counts as success.
 */
#include "replay/retention.hpp"

#include "admission/settlement.hpp"
#include "base/saturating.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace qvn::responses_retention {

namespace asio = boost::asio;
namespace bj = boost::json;
using events::Event;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;

namespace {

// Swapping with an empty value gives the memory back at once (clear() keeps a vector's capacity).
template <class T>
void release(T& value) {
    T().swap(value);
}

// A missing status counts as open, like in_progress; finish_open_items replaces only an open one,
// so a call's final status is kept.
bool is_open_call_status(const std::optional<ProviderOutputItemStatus>& status) {
    return !status || *status == ProviderOutputItemStatus::in_progress;
}


}  // namespace

void ResponsesRetention::track(const Event& event, std::uint64_t retained_size) {
    // Overflow is permanent: the collected content is dropped, later events return at once, and
    // remember_call then yields nothing, so a partial turn is not stored.
    if (overflowed) return;
    // The saturating sum cannot wrap round to a small value and slip under the limit. A total
    // exactly equal to the limit is still kept.
    retained_bytes = saturating::add(retained_bytes, retained_size);
    if (retained_bytes > kRetentionLimit) {
        overflowed = true;
        release(text);
        release(tool_calls);
        carrier = encode::ReasoningCarrierState{};
        carrier_refusal.reset();
        messages.clear();
        reasoning.clear();
        hosted_items.clear();
        return;
    }

    // After a refusal the carrier takes nothing more: the first refusal is the answer.
    auto observe = [this, &event] {
        if (carrier_refusal) return;
        auto observed = carrier.observe(event);
        if (!observed) carrier_refusal = std::move(observed.error());
    };
    if (const auto* delta = event.get_if<Event::TextDelta>()) {
        observe();
        // This is the running text of the whole reply. The per-message texts come from
        // ProviderTextDelta alone, so neither is derived from the other.
        text += delta->text;
    } else if (event.is<Event::ReasoningContentDelta>() || event.is<Event::ToolCallStarted>() ||
               event.is<Event::ToolArgumentsDelta>()) {
        observe();
    } else if (const auto* done = event.get_if<Event::ToolCallCompleted>()) {
        observe();
        // The last field, index_known, is true only when a provider item was started at this index
        // before the call completed. Otherwise the index is written as null later.
        RetainedToolCall entry{done->index, done->call, started_tool_items.contains(done->index)};
        if (!entry.call.status) {
            // The call's own status wins; the item's status only fills a gap. It may still be
            // in_progress at this point, which finish_open_items then settles.
            if (auto it = item_statuses.find(done->index); it != item_statuses.end()) entry.call.status = it->second;
        }
        tool_calls.push_back(std::move(entry));
    } else if (event.is<Event::RefusalDelta>() || event.is<Event::ProviderRefusalDelta>()) {
        // One refusal of either kind is enough to keep the whole turn from being remembered; track
        // never resets the flag.
        refusal = true;
    } else if (const auto* scoped = event.get_if<Event::ProviderTextDelta>()) {
        // Text for an index with no retained message is dropped, not given an entry of its own.
        if (auto it = messages.find(scoped->output_index); it != messages.end()) it->second.text += scoped->text;
    } else if (const auto* started = event.get_if<Event::ProviderOutputItemStarted>()) {
        switch (started->item_type) {
        case ProviderOutputItemKind::message:
            // A message without an id is not retained, so its later text and completion find no
            // entry and change nothing.
            if (started->item_id) {
                messages[started->output_index] =
                    RetainedMessage{*started->item_id, {}, false, started->phase, started->status};
            }
            break;
        case ProviderOutputItemKind::reasoning:
            if (started->item_id) {
                reasoning[started->output_index] = RetainedReasoning{*started->item_id, {}, false, started->status};
            }
            break;
        case ProviderOutputItemKind::function_call:
        case ProviderOutputItemKind::custom_tool_call:
            // Marks the index as belonging to a provider item, which ToolCallCompleted consults,
            // and as open until a completion is recorded for it.
            started_tool_items.insert(started->output_index);
            if (started->status) item_statuses[started->output_index] = *started->status;
            break;
        }
    } else if (const auto* completed = event.get_if<Event::ProviderOutputItemCompleted>()) {
        switch (completed->item_type) {
        case ProviderOutputItemKind::message:
            if (auto it = messages.find(completed->output_index); it != messages.end()) {
                // A completion that omits status or phase keeps the values from the start event,
                // while the item still counts as completed.
                if (completed->status) it->second.status = completed->status;
                if (completed->phase) it->second.phase = completed->phase;
                it->second.completed = true;
            }
            break;
        case ProviderOutputItemKind::reasoning:
            if (auto it = reasoning.find(completed->output_index); it != reasoning.end()) {
                if (completed->status) it->second.status = completed->status;
                it->second.completed = true;
            }
            break;
        case ProviderOutputItemKind::function_call:
            completed_tool_items.insert(completed->output_index);
            if (completed->status) item_statuses[completed->output_index] = *completed->status;
            break;
        case ProviderOutputItemKind::custom_tool_call:
            break;
        }
    } else if (const auto* encrypted = event.get_if<Event::EncryptedReasoning>()) {
        // operator[] creates the entry when no start event was seen, so the encrypted content is
        // not lost. For an existing entry only the id and the content change; its status and
        // completed flag stay.
        RetainedReasoning& item = reasoning[encrypted->output_index];
        item.item_id = encrypted->item_id;
        item.encrypted_content = encrypted->encrypted_content;
    } else if (const auto* hosted = event.get_if<Event::HostedToolItemStarted>()) {
        hosted_items[hosted->output_index] = RetainedHostedItem{hosted->item};
    } else if (const auto* hosted_done = event.get_if<Event::HostedToolItemCompleted>()) {
        // Replaces the version stored at the start, so the started form survives only when no
        // completion arrives.
        hosted_items[hosted_done->output_index] = RetainedHostedItem{hosted_done->item};
    } else if (event.is<Event::Completed>() || event.is<Event::CompletedAtStopSequence>()) {
        // The terminal event decides for items that never reported their own end: a normal end
        // makes them completed, Incomplete or Failed makes them incomplete.
        finish_open_items(ProviderOutputItemStatus::completed);
    } else if (event.is<Event::Incomplete>() || event.is<Event::Failed>()) {
        finish_open_items(ProviderOutputItemStatus::incomplete);
    }
}

// Runs in two steps for tools: item statuses are settled first, then copied into the calls.
// Reversing the order would copy statuses that are still open.
void ResponsesRetention::finish_open_items(ProviderOutputItemStatus status) {
    for (auto& [index, message] : messages) {
        (void)index;
        if (message.completed) continue;
        message.status = status;
        message.completed = true;
    }
    for (auto& [index, item] : reasoning) {
        (void)index;
        if (item.completed) continue;
        item.status = status;
        item.completed = true;
    }
    for (std::uint32_t index : started_tool_items) {
        // Overwrites even a recorded in_progress, because the stream ended without a completion
        // for the item.
        if (!completed_tool_items.contains(index)) item_statuses[index] = status;
    }
    for (auto& entry : tool_calls) {
        // Without a known index the entry cannot be matched to a provider item, so its status
        // stays as it was.
        if (!entry.index_known || !is_open_call_status(entry.call.status)) continue;
        auto it = item_statuses.find(entry.output_index);
        // Example: item 2 starts as in_progress and its call copies that; the item then completes
        // as completed, and here the call takes completed too. If no status was ever recorded for
        // the item, the call's becomes empty and is written as null.
        entry.call.status = it != item_statuses.end() ? std::optional(it->second) : std::nullopt;
    }
}

std::expected<std::optional<encode::ReasoningCarrierCandidate>, errors::PublicError>
ResponsesRetention::carrier_candidate() const {
    // Returns a copy of the stored refusal, so the method can be called repeatedly with the same
    // answer.
    if (carrier_refusal) return std::unexpected(*carrier_refusal);
    return carrier.candidate();
}

std::string remember_argument(std::string_view request_id, const ResponsesRetention& retention,
                              const std::optional<std::string>& reasoning_content_carrier) {
    // Written member by member: the bytes of the same object built as a tree, without the tree.
    std::string out;
    out.reserve(192 + request_id.size() + retention.text.size());
    // An absent value becomes null and an empty string becomes "", so the two stay distinct for
    // the receiver.
    auto text_or_null = [&out](const std::optional<std::string>& text) {
        if (text) {
            encode::append_json_string(out, *text);
        } else {
            out += "null";
        }
    };
    auto status_or_null = [&out](const std::optional<ProviderOutputItemStatus>& status) {
        if (status) {
            encode::append_json_string(out, events::item_status_name(*status));
        } else {
            out += "null";
        }
    };
    // Writes the comma before each element except the first, so no trailing comma can arise.
    // `first` is shared by the arrays and must be reset before each of them.
    auto separator = [&out](bool& first) {
        if (!first) out += ',';
        first = false;
    };

    out += "{\"request_id\":";
    encode::append_json_string(out, request_id);
    out += ",\"text\":";
    encode::append_json_string(out, retention.text);

    out += ",\"message_outputs\":[";
    bool first = true;
    for (const auto& [index, message] : retention.messages) {
        separator(first);
        out += "{\"output_index\":";
        encode::append_json_integer(out, std::uint64_t{index});
        out += ",\"item_id\":";
        encode::append_json_string(out, message.item_id);
        out += ",\"text\":";
        encode::append_json_string(out, message.text);
        out += ",\"status\":";
        status_or_null(message.status);
        out += ",\"phase\":";
        if (message.phase) {
            encode::append_json_string(out, events::message_phase_name(*message.phase));
        } else {
            out += "null";
        }
        out += '}';
    }
    out += "],\"refusal\":";
    out += retention.refusal ? "true" : "false";
    out += ",\"reasoning_content_carrier\":";
    text_or_null(reasoning_content_carrier);

    out += ",\"hosted_items\":[";
    first = true;
    for (const auto& [index, stored] : retention.hosted_items) {
        separator(first);
        out += "{\"output_index\":";
        encode::append_json_integer(out, std::uint64_t{index});
        out += ",\"item\":";
        // The stored item is JSON text; parsing it and writing it again embeds it as a value
        // instead of a quoted string. If it does not parse, the entry keeps its index and carries
        // a null item.
        auto parsed = json::parse_lenient(stored.item);
        encode::append_json(out, parsed ? *parsed : bj::value(nullptr));
        out += '}';
    }

    out += "],\"encrypted_reasoning\":[";
    first = true;
    for (const auto& [index, item] : retention.reasoning) {
        // A reasoning item that started but brought no encrypted content is left out. The check
        // comes before the separator, so a skipped item leaves no stray comma: with item 0 empty
        // and item 2 filled, the array starts directly with item 2.
        if (item.encrypted_content.empty()) continue;
        separator(first);
        out += "{\"output_index\":";
        encode::append_json_integer(out, std::uint64_t{index});
        out += ",\"item_id\":";
        encode::append_json_string(out, item.item_id);
        out += ",\"encrypted_content\":";
        encode::append_json_string(out, item.encrypted_content);
        out += ",\"status\":";
        status_or_null(item.status);
        out += '}';
    }

    out += "],\"tool_calls\":[";
    first = true;
    for (const auto& entry : retention.tool_calls) {
        const auto& call = entry.call;
        separator(first);
        out += "{\"output_index\":";
        if (entry.index_known) {
            encode::append_json_integer(out, std::uint64_t{entry.output_index});
        } else {
            out += "null";
        }
        out += ",\"item_id\":";
        text_or_null(call.item_id);
        out += ",\"call_id\":";
        encode::append_json_string(out, call.call_id);
        out += ",\"name\":";
        encode::append_json_string(out, call.name);
        out += ",\"namespace\":";
        text_or_null(call.namespace_);
        out += ",\"caller\":";
        if (call.caller) {
            // The caller is already a JSON value and is embedded as such, unlike the arguments
            // below.
            encode::append_json(out, *call.caller);
        } else {
            out += "null";
        }
        out += ",\"arguments\":";
        // The raw arguments go out as a string and are not parsed, so {"a":1} is written as
        // "{\"a\":1}" and malformed arguments cannot break the surrounding JSON.
        encode::append_json_string(out, call.raw_arguments);
        out += ",\"status\":";
        status_or_null(call.status);
        out += ",\"custom\":";
        out += call.custom ? "true" : "false";
        out += '}';
    }
    out += "]}";
    return out;
}

namespace {

// Gives the no-call case the same awaitable type as a real call, already successful when awaited.
asio::awaitable<std::expected<void, errors::PublicError>> nothing_to_remember() {
    co_return std::expected<void, errors::PublicError>{};
}

// The reply text is ignored; without a bridge the call fails as the bridge's own error.
asio::awaitable<std::expected<void, errors::PublicError>> call_remember(std::shared_ptr<bridge::Bridge> bridge,
                                                                       bridge::Call call) {
    auto reply = co_await settlement::call_alone(std::move(bridge), std::move(call));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, errors::PublicError>{};
}

}  // namespace

std::optional<bridge::Call> remember_call(std::string_view request_id, const ResponsesRetention& retention,
                                          const std::optional<std::string>& reasoning_content_carrier) {
    // Decided before any JSON is built. After an overflow the retained content has been emptied,
    // so an argument made from it would describe a turn without its output.
    if (retention.refusal || retention.overflowed) return std::nullopt;
    return bridge::Call{std::string(kRememberMethod),
                        remember_argument(request_id, retention, reasoning_content_carrier)};
}

// This is a plain function, not a coroutine: the argument is built before it returns, and the
// awaitable owns its bridge pointer and call. The references passed in therefore need to live only
// until this returns, not until the awaitable finishes. As a coroutine it would read them only
// once awaited.
asio::awaitable<std::expected<void, errors::PublicError>> remember_continuation(
    const server::AppState& state, std::string_view request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& reasoning_content_carrier) {
    auto call = remember_call(request_id, retention, reasoning_content_carrier);
    if (!call) return nothing_to_remember();
    return call_remember(state.bridge, std::move(*call));
}

}  // namespace qvn::responses_retention
