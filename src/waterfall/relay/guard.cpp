/*
 * Decides, one event at a time, what the consumer of a relay gets to see. ReleaseGuard::release
 * first updates the progress and open-tool state that the relay's time-outs read, then takes the
 * event through the tool-search withholder, the one-call-at-a-time filter, the renaming of
 * translated tools and the stop-sequence guard, which between them may drop, change or add events.
 * The state spans the whole stream, so events must come in stream order. Bookkeeping comes before
 * filtering, so an event the client never sees still counts as a sign of life.
 */
#include "waterfall/relay/guard.hpp"

#include "base/saturating.hpp"
#include "failures/stream_errors.hpp"
#include "json/reader.hpp"

#include <boost/json/value.hpp>

namespace qvn::relay {

namespace {

using E = events::Event;

bool is_function_item(events::ProviderOutputItemKind kind) noexcept {
    return kind == events::ProviderOutputItemKind::function_call ||
           kind == events::ProviderOutputItemKind::custom_tool_call;
}

// The id a server tool result answers, when its block says.
std::optional<std::string> answered_tool_use_id(std::string_view block) {
    // A block that does not parse, is not an object or has no string id gives nothing, and the
    // caller then leaves its open calls as they are.
    auto parsed = json::parse_lenient(block);
    if (!parsed) return std::nullopt;
    const auto* object = parsed->if_object();
    if (!object) return std::nullopt;
    const auto* id = object->if_contains("tool_use_id");
    if (!id || !id->is_string()) return std::nullopt;
    return std::string(id->get_string());
}

// Keeps the sets that UpstreamRelay::read_failure and wait_bound consult to pick a time-out. A
// server call is closed by its result, not by ServerToolUseCompleted.
void track_provider_tools(const events::Event& event, progress::ProviderTools& tools) {
    if (const auto* started = event.get_if<E::ServerToolUseStarted>()) {
        tools.server_calls.insert(started->call_id);
    } else if (const auto* result = event.get_if<E::ServerToolResult>()) {
        if (auto id = answered_tool_use_id(result->block)) tools.server_calls.erase(*id);
    } else if (const auto* item = event.get_if<E::HostedToolItemStarted>()) {
        if (progress::tracked_hosted_item(item->item_type)) tools.hosted_items.insert(item->item_id);
    } else if (const auto* item = event.get_if<E::HostedToolItemCompleted>()) {
        // The type is not checked again: erasing an id that was never tracked does nothing.
        tools.hosted_items.erase(item->item_id);
    }
}

// True when the event belongs to a tool call other than the first and is dropped.
bool suppressed(const events::Event& event, ToolCallSerializer& serializer) {
    // The first index to ask keeps its place for the life of the serializer, even after its call
    // completes. Starts at 0, 1, 0 answer false, true, false, and 1 stays in `suppressed` so that
    // its later events go too.
    auto admit = [&](std::uint32_t index) {
        if (!serializer.first) {
            serializer.first = index;
            return false;
        }
        if (*serializer.first == index) return false;
        serializer.suppressed.insert(index);
        return true;
    };
    if (const auto* started = event.get_if<E::ToolCallStarted>()) return admit(started->index);
    if (const auto* item = event.get_if<E::ProviderOutputItemStarted>()) {
        // The kind is tested first, so an item that is no function call cannot claim the first
        // place through admit.
        return is_function_item(item->item_type) && admit(item->output_index);
    }
    // Deltas and completions only look the index up; one whose start was never suppressed passes.
    if (const auto* delta = event.get_if<E::ToolArgumentsDelta>()) return serializer.suppressed.contains(delta->index);
    if (const auto* completed = event.get_if<E::ToolCallCompleted>()) {
        return serializer.suppressed.contains(completed->index);
    }
    if (const auto* item = event.get_if<E::ProviderOutputItemCompleted>()) {
        return is_function_item(item->item_type) && serializer.suppressed.contains(item->output_index);
    }
    return false;
}

errors::Failure translated_custom_tool_failure() {
    return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kTranslatedCustomToolMessage));
}

// A custom tool's arguments as the client sees them: the text of the "input" member.
std::optional<std::string> custom_input(std::string_view arguments) {
    // {"input":"ls"} gives ls. An empty string is a valid input and differs from no result, which
    // translate turns into a failure.
    auto parsed = json::parse_lenient(arguments);
    if (!parsed) return std::nullopt;
    const auto* object = parsed->if_object();
    if (!object) return std::nullopt;
    const auto* input = object->if_contains("input");
    if (!input || !input->is_string()) return std::nullopt;
    return std::string(input->get_string());
}

// Renames calls of translated tools. A completion of a buffered call is preceded by one
// arguments delta carrying its whole text (returned in `before`). False drops the event.
std::expected<bool, errors::Failure> translate(events::Event& event, NativeToolInverter& inverter,
                                               std::optional<events::Event>& before) {
    if (auto* started = event.get_if<E::ToolCallStarted>()) {
        // The map is keyed by the provider-facing name, so the lookup has to come before the
        // rename. Later deltas are matched by index, which is why a custom call's index is
        // remembered.
        auto entry = inverter.map.find(started->name);
        if (entry == inverter.map.end()) return true;
        const auto& translation = entry->second;
        if (translation.custom) inverter.buffered.insert(started->index);
        started->name = translation.client_name;
        started->namespace_ = translation.client_namespace;
        started->custom = translation.custom;
        return true;
    }
    if (const auto* delta = event.get_if<E::ToolArgumentsDelta>()) {
        // Fragments of a custom call show the JSON object around the input, not the input itself,
        // so they are dropped here and made up for at completion.
        return !inverter.buffered.contains(delta->index);
    }
    if (auto* completed = event.get_if<E::ToolCallCompleted>()) {
        auto& call = completed->call;
        if (auto entry = inverter.map.find(call.name); entry != inverter.map.end()) {
            const auto& translation = entry->second;
            call.name = translation.client_name;
            call.namespace_ = translation.client_namespace;
            if (translation.custom) {
                call.custom = true;
                auto input = custom_input(call.raw_arguments);
                if (!input) return std::unexpected(translated_custom_tool_failure());
                call.raw_arguments = std::move(*input);
            }
        }
        // The erase both tests and forgets the index. raw_arguments already holds the unwrapped
        // text, so delta and completion agree: {"input":"ls"} yields a delta of ls, then a
        // completion with ls.
        if (inverter.buffered.erase(completed->index) > 0) {
            before.emplace(E::ToolArgumentsDelta{completed->index, call.raw_arguments});
        }
        return true;
    }
    return true;
}

// Events at which the held text is settled before they pass: no later text can still complete
// a stop sequence across them.
bool settles_held_text(const events::Event& event) noexcept {
    return event.is<E::ProviderOutputItemStarted>() || event.is<E::ProviderOutputItemCompleted>() ||
           event.is<E::ThinkingSignature>() || event.is<E::ReasoningContentDelta>() ||
           event.is<E::ToolCallStarted>() || event.is<E::ServerToolUseStarted>() ||
           event.is<E::HostedToolItemStarted>() || event.is<E::Completed>() || event.is<E::Incomplete>() ||
           event.is<E::CompletedAtStopSequence>() || event.is<E::PausedTurn>() || event.is<E::Failed>();
}

// A provider's own stop-sequence ending gives way to the gateway's match, which cut the text first.
bool ends_at_stop_sequence(const events::Event& event) noexcept {
    // Failed is left out: a failure after a match still reaches the client as a failure.
    return event.is<E::Completed>() || event.is<E::Incomplete>() || event.is<E::CompletedAtStopSequence>() ||
           event.is<E::PausedTurn>();
}

// Works in two phases: until a match is committed, text goes through the guard, which may hold
// some back; afterwards text is dropped and other events pass. `scratch` is empty on entry and on
// return.
void release_through_stop_guard(events::Event event, stop_sequences::StopSequenceGuard& guard,
                                std::vector<events::Event>& scratch, EventQueue& ready) {
    auto drain = [&] {
        // The append moves the events out and the clear keeps the capacity for the next event.
        ready.append(scratch);
        scratch.clear();
    };
    if (const auto& matched = guard.matched()) {
        if (event.is<E::TextDelta>() || event.is<E::ProviderTextDelta>()) return;
        if (ends_at_stop_sequence(event)) {
            ready.push_back(E::CompletedAtStopSequence{*matched});
            return;
        }
        ready.push_back(std::move(event));
        return;
    }
    if (const auto* text = event.get_if<E::TextDelta>()) {
        guard.push_text(stop_sequences::TextStream::plain(), text->text, scratch);
        drain();
        return;
    }
    if (const auto* text = event.get_if<E::ProviderTextDelta>()) {
        guard.push_text(stop_sequences::TextStream::of_item(text->output_index, text->item_id), text->text, scratch);
        drain();
        return;
    }
    if (settles_held_text(event)) {
        // A match is looked for before flushing, since a flush would let out text that belongs to
        // it. Either way the settled text is queued ahead of the event that settled it.
        if (auto match = guard.earliest_match()) {
            guard.commit_match(std::move(*match), scratch);
        } else {
            guard.flush(scratch);
        }
        drain();
        // The match may have been committed just above, so it is tested again. Settling events
        // that are no ending, Failed included, follow the cut text unchanged.
        if (guard.matched() && ends_at_stop_sequence(event)) {
            ready.push_back(E::CompletedAtStopSequence{*guard.matched()});
            return;
        }
    }
    ready.push_back(std::move(event));
}

}  // namespace

std::expected<void, errors::Failure> ReleaseGuard::release(events::Event event, rt::Instant now, EventQueue& ready) {
    if (auto* failed = event.get_if<E::Failed>(); failed && customer_credential) {
        // The event itself is rewritten for the consumer; UpstreamRelay::queue_events applies the
        // same rewrite to the copy it records.
        failed->failure = stream_errors::customer_credential_failure(std::move(failed->failure), *customer_credential);
    } else {
        track_provider_tools(event, provider_tools);
    }

    if (anthropic) {
        // While this set is not empty the relay allows ten times the idle time-out. A call dropped
        // further down is tracked as well.
        if (const auto* started = event.get_if<E::ToolCallStarted>()) open_client_tools.insert(started->index);
        else if (const auto* completed = event.get_if<E::ToolCallCompleted>()) open_client_tools.erase(completed->index);
    }

    if (progress::counts_as_progress(event)) {
        last_progress_at = now;
        // Before the attempt commits only the time is kept; mark_committed makes up for progress
        // seen earlier.
        if (count_first_token) awaiting_first_token = false;
    }

    // The gateway's tool-search calls never reach the client; their completions are kept for the
    // search round within the bounds.
    if (tool_search_withholder.pass(event)) return {};
    // Dropping comes before translation, so a suppressed call never leaves its index in the
    // inverter's `buffered` set.
    if (tool_serializer && suppressed(event, *tool_serializer)) return {};

    std::optional<events::Event> before;
    if (!native_tool_inverter.map.empty()) {
        auto kept = translate(event, native_tool_inverter, before);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (!*kept) return {};
    }

    if (!stop_guard) {
        if (before) ready.push_back(std::move(*before));
        ready.push_back(std::move(event));
        return {};
    }
    // The delta goes first, so the client has the whole arguments before the call completes.
    if (before) release_through_stop_guard(std::move(*before), *stop_guard, scratch_, ready);
    release_through_stop_guard(std::move(event), *stop_guard, scratch_, ready);
    return {};
}

}  // namespace qvn::relay
