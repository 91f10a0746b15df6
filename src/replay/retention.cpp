#include "replay/retention.hpp"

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

bool is_open_call_status(const std::optional<ProviderOutputItemStatus>& status) {
    return !status || *status == ProviderOutputItemStatus::in_progress;
}

bj::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return bj::value(*text);
}

bj::value status_value(const std::optional<ProviderOutputItemStatus>& status) {
    if (!status) return nullptr;
    return bj::value(events::item_status_name(*status));
}

}  // namespace

void ResponsesRetention::track(const Event& event, std::uint64_t retained_size) {
    if (overflowed) return;
    retained_bytes = saturating::add(retained_bytes, retained_size);
    if (retained_bytes > kRetentionLimit) {
        overflowed = true;
        release(text);
        release(tool_calls);
        release(events);
        messages.clear();
        reasoning.clear();
        hosted_items.clear();
        return;
    }

    if (const auto* delta = event.get_if<Event::TextDelta>()) {
        events.push_back(event);
        text += delta->text;
    } else if (event.is<Event::ReasoningContentDelta>() || event.is<Event::ToolCallStarted>() ||
               event.is<Event::ToolArgumentsDelta>()) {
        events.push_back(event);
    } else if (const auto* done = event.get_if<Event::ToolCallCompleted>()) {
        events.push_back(event);
        RetainedToolCall entry{done->index, done->call, started_tool_items.contains(done->index)};
        if (!entry.call.status) {
            if (auto it = item_statuses.find(done->index); it != item_statuses.end()) entry.call.status = it->second;
        }
        tool_calls.push_back(std::move(entry));
    } else if (event.is<Event::RefusalDelta>() || event.is<Event::ProviderRefusalDelta>()) {
        refusal = true;
    } else if (const auto* scoped = event.get_if<Event::ProviderTextDelta>()) {
        if (auto it = messages.find(scoped->output_index); it != messages.end()) it->second.text += scoped->text;
    } else if (const auto* started = event.get_if<Event::ProviderOutputItemStarted>()) {
        switch (started->item_type) {
        case ProviderOutputItemKind::message:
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
            started_tool_items.insert(started->output_index);
            if (started->status) item_statuses[started->output_index] = *started->status;
            break;
        }
    } else if (const auto* completed = event.get_if<Event::ProviderOutputItemCompleted>()) {
        switch (completed->item_type) {
        case ProviderOutputItemKind::message:
            if (auto it = messages.find(completed->output_index); it != messages.end()) {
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
        RetainedReasoning& item = reasoning[encrypted->output_index];
        item.item_id = encrypted->item_id;
        item.encrypted_content = encrypted->encrypted_content;
    } else if (const auto* hosted = event.get_if<Event::HostedToolItemStarted>()) {
        hosted_items[hosted->output_index] = RetainedHostedItem{hosted->item};
    } else if (const auto* hosted_done = event.get_if<Event::HostedToolItemCompleted>()) {
        hosted_items[hosted_done->output_index] = RetainedHostedItem{hosted_done->item};
    } else if (event.is<Event::Completed>() || event.is<Event::CompletedAtStopSequence>()) {
        finish_open_items(ProviderOutputItemStatus::completed);
    } else if (event.is<Event::Incomplete>() || event.is<Event::Failed>()) {
        finish_open_items(ProviderOutputItemStatus::incomplete);
    }
}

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
        if (!completed_tool_items.contains(index)) item_statuses[index] = status;
    }
    for (auto& entry : tool_calls) {
        if (!entry.index_known || !is_open_call_status(entry.call.status)) continue;
        auto it = item_statuses.find(entry.output_index);
        entry.call.status = it != item_statuses.end() ? std::optional(it->second) : std::nullopt;
    }
}

std::expected<std::optional<encode::ReasoningCarrierCandidate>, errors::PublicError>
ResponsesRetention::carrier_candidate() const {
    return encode::reasoning_carrier_candidate(events);
}

std::string remember_argument(std::string_view request_id, const ResponsesRetention& retention,
                              const std::optional<std::string>& reasoning_content_carrier) {
    bj::object out;
    out["request_id"] = request_id;
    out["text"] = retention.text;

    bj::array messages;
    for (const auto& [index, message] : retention.messages) {
        bj::object item;
        item["output_index"] = index;
        item["item_id"] = message.item_id;
        item["text"] = message.text;
        item["status"] = status_value(message.status);
        item["phase"] = message.phase ? bj::value(events::message_phase_name(*message.phase)) : bj::value(nullptr);
        messages.push_back(std::move(item));
    }
    out["message_outputs"] = std::move(messages);
    out["refusal"] = retention.refusal;
    out["reasoning_content_carrier"] = optional_text(reasoning_content_carrier);

    bj::array hosted;
    for (const auto& [index, stored] : retention.hosted_items) {
        bj::object item;
        item["output_index"] = index;
        auto parsed = json::parse_lenient(stored.item);
        item["item"] = parsed ? std::move(*parsed) : bj::value(nullptr);
        hosted.push_back(std::move(item));
    }
    out["hosted_items"] = std::move(hosted);

    bj::array encrypted;
    for (const auto& [index, item] : retention.reasoning) {
        if (item.encrypted_content.empty()) continue;
        bj::object entry;
        entry["output_index"] = index;
        entry["item_id"] = item.item_id;
        entry["encrypted_content"] = item.encrypted_content;
        entry["status"] = status_value(item.status);
        encrypted.push_back(std::move(entry));
    }
    out["encrypted_reasoning"] = std::move(encrypted);

    bj::array calls;
    for (const auto& entry : retention.tool_calls) {
        const auto& call = entry.call;
        bj::object item;
        item["output_index"] = entry.index_known ? bj::value(entry.output_index) : bj::value(nullptr);
        item["item_id"] = optional_text(call.item_id);
        item["call_id"] = call.call_id;
        item["name"] = call.name;
        item["namespace"] = optional_text(call.namespace_);
        item["caller"] = call.caller ? bj::value(*call.caller) : bj::value(nullptr);
        item["arguments"] = call.raw_arguments;
        item["status"] = status_value(call.status);
        item["custom"] = call.custom;
        calls.push_back(std::move(item));
    }
    out["tool_calls"] = std::move(calls);
    return encode::compact_json(out);
}

namespace {

asio::awaitable<std::expected<void, errors::PublicError>> nothing_to_remember() {
    co_return std::expected<void, errors::PublicError>{};
}

asio::awaitable<std::expected<void, errors::PublicError>> bridge_missing() {
    co_return std::unexpected(bridge::internal_bridge_error());
}

asio::awaitable<std::expected<void, errors::PublicError>> call_remember(std::shared_ptr<bridge::Bridge> bridge,
                                                                       std::string argument) {
    auto reply = co_await bridge->call(std::string(kRememberMethod), std::move(argument));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, errors::PublicError>{};
}

}  // namespace

asio::awaitable<std::expected<void, errors::PublicError>> remember_continuation(
    const server::AppState& state, std::string_view request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& reasoning_content_carrier) {
    if (retention.refusal || retention.overflowed) return nothing_to_remember();
    if (!state.bridge) return bridge_missing();
    return call_remember(state.bridge, remember_argument(request_id, retention, reasoning_content_carrier));
}

}  // namespace qvn::responses_retention
