/*
 * Turns the frames of a streamed function or custom tool call into events while keeping one
 * accumulator per output index in the frame's tool map. item_added opens the accumulator, fragment
 * appends to it, final_text and item_done compare the finished text with what was gathered, and
 * item_done also closes the call. The start must come first, since the other steps fail when the
 * index is not in the map. The custom flag picks a table of labels and messages, so both kinds
 * share the same steps. New text is reserved on the frame before it is stored.
 */
#include "dialects/openai/responses_tools.hpp"

#include "dialects/openai/fields.hpp"
#include "dialects/relay_finish.hpp"
#include "dialects/tool_completion.hpp"
#include "events/usage.hpp"

namespace qvn::dialects {
namespace openai::responses_tools {
namespace {

namespace bj = boost::json;
using events::Event;
using events::ProviderOutputItemKind;

// The texts of one tool kind: labels of its fields and the messages of its checks.
struct Texts {
    // The tables below fill these fields by position, and all but this one have the same type, so
    // two swapped texts would compile and put the wrong words in a failure.
    ProviderOutputItemKind kind;
    std::string_view item_id;
    std::string_view call_id;
    std::string_view name;
    std::string_view namespace_;
    std::string_view caller;
    std::string_view final_key;
    std::string_view final_label;
    std::string_view fragment_label;
    std::string_view fragment_before_start;
    std::string_view changed_during_fragments;
    std::string_view completed_before_start;
    std::string_view changed_at_final_text;
    std::string_view changed_at_completion;
};

constexpr Texts kFunction{
    ProviderOutputItemKind::function_call,
    "OpenAI function call item ID",
    "OpenAI function call ID",
    "OpenAI function call name",
    "OpenAI function call namespace",
    "OpenAI function call caller",
    "arguments",
    "OpenAI function call arguments",
    "OpenAI argument delta",
    "provider emitted arguments before a tool start",
    "OpenAI function call changed identity during arguments",
    "OpenAI function call completed before its start",
    "OpenAI function call changed identity at arguments done",
    "OpenAI function call changed identity at completion",
};

constexpr Texts kCustom{
    ProviderOutputItemKind::custom_tool_call,
    "OpenAI custom tool call item ID",
    "OpenAI custom tool call ID",
    "OpenAI custom tool call name",
    "OpenAI custom tool call namespace",
    "OpenAI custom tool call caller",
    "input",
    "OpenAI custom tool call input",
    "OpenAI input delta",
    "provider emitted input before a tool start",
    "OpenAI custom tool call changed identity during input",
    "OpenAI custom tool call completed before its start",
    "OpenAI custom tool call changed identity at input done",
    "OpenAI custom tool call changed identity at completion",
};

const Texts& texts_of(bool custom) noexcept { return custom ? kCustom : kFunction; }

std::expected<std::string, errors::Failure> required_text(const bj::object& object, std::string_view key,
                                                          std::string_view label) {
    auto text = events::usage::require_string(object, key, label);
    if (!text) return std::unexpected(malformed(text.error()));
    return std::move(*text);
}

// The identity a call is started with and completed with.
struct CallIdentity {
    std::string call_id;
    std::string name;
    // Unlike the two fields above, this one and caller may be absent. Absence is part of the
    // identity: a namespace that first appears at completion is a mismatch.
    std::optional<std::string> namespace_;
    std::optional<bj::object> caller;
};

// Stops at the first field that cannot be read, so the failure is about that field. The item id is
// left to the callers, which also need it to bind the output item.
std::expected<CallIdentity, errors::Failure> read_identity(const bj::object& item, const Texts& texts) {
    CallIdentity identity;
    auto call_id = openai_identity(item, "call_id", texts.call_id);
    if (!call_id) return std::unexpected(std::move(call_id.error()));
    identity.call_id = std::move(*call_id);
    auto name = openai_identity(item, "name", texts.name);
    if (!name) return std::unexpected(std::move(name.error()));
    identity.name = std::move(*name);
    auto namespace_ = optional_openai_identity(item, "namespace", texts.namespace_);
    if (!namespace_) return std::unexpected(std::move(namespace_.error()));
    identity.namespace_ = std::move(*namespace_);
    auto caller = optional_openai_caller(item, texts.caller);
    if (!caller) return std::unexpected(std::move(caller.error()));
    identity.caller = std::move(*caller);
    return identity;
}

// A fragment or final-text frame names the call it belongs to by item id; an input frame
// also requires a custom call.
bool names_the_call(const events::ToolAccumulator& tool, std::string_view item_id, bool custom_frame) {
    if (custom_frame && !tool.custom) return false;
    // A call started without an item id matches no fragment or final-text frame; its text can then
    // come only from item_added and item_done.
    return tool.item_id && *tool.item_id == item_id;
}

}  // namespace

StepResult item_added(NormalizerFrame& n, ResponsesItems& items, std::uint32_t output_index, bool custom,
                      std::optional<events::ProviderOutputItemStatus> status, const bj::object& item) {
    const Texts& texts = texts_of(custom);
    if (n.tools().contains(output_index)) {
        return std::unexpected(malformed("OpenAI stream repeated a tool-call start"));
    }
    auto identity = read_identity(item, texts);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto item_id = optional_openai_identity(item, "id", texts.item_id);
    if (!item_id) return std::unexpected(std::move(item_id.error()));

    auto bound = items.bind_output_item(n, output_index, texts.kind, *item_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) return std::unexpected(malformed(kRepeatedStart));
    if (auto entry = n.reserve_tool_entry(output_index, items.entries()); !entry) {
        return std::unexpected(std::move(entry.error()));
    }

    Events out;
    out.emplace_back(Event::ProviderOutputItemStarted{output_index, texts.kind, *item_id, status, std::nullopt});
    // The events copy the identity, and only afterwards is it moved into the accumulator below; in
    // the other order they would be built from moved-from strings.
    out.emplace_back(Event::ToolCallStarted{output_index, identity->call_id, identity->name, custom,
                                            identity->namespace_, identity->caller});

    events::ToolAccumulator tool;
    tool.call_id = std::move(identity->call_id);
    tool.name = std::move(identity->name);
    tool.namespace_ = std::move(identity->namespace_);
    tool.caller = std::move(identity->caller);
    tool.item_id = std::move(*item_id);
    tool.custom = custom;
    tool.started = true;
    tool.status = status;

    // Some text may already come with the start. It counts as the first fragment, so later
    // fragments are appended to it; a missing, empty or non-string value is passed over without
    // failing.
    if (const bj::value* initial = item.if_contains(texts.final_key)) {
        if (const bj::string* text = initial->if_string(); text && !text->empty()) {
            if (auto reserved = n.reserve_tool_bytes(text->size()); !reserved) {
                return std::unexpected(std::move(reserved.error()));
            }
            tool.arguments.assign(text->data(), text->size());
            out.emplace_back(Event::ToolArgumentsDelta{output_index, tool.arguments});
        }
    }
    // Stored as the last step, so a failure anywhere above leaves no call under this index for
    // later frames to find.
    n.tools().emplace(output_index, std::move(tool));
    return out;
}

StepResult fragment(NormalizerFrame& n, const bj::object& frame, bool custom) {
    const Texts& texts = texts_of(custom);
    auto index = openai_index(frame, "output_index", kOutputIndexLabel);
    if (!index) return std::unexpected(std::move(index.error()));
    auto item_id = openai_identity(frame, "item_id", texts.item_id);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    auto text = optional_text(frame, "delta", texts.fragment_label);
    if (!text) return std::unexpected(std::move(text.error()));
    // Counted before the call is looked up: a fragment is retained text either way.
    if (auto reserved = n.reserve_tool_bytes(text->size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    auto found = n.tools().find(*index);
    if (found == n.tools().end()) return std::unexpected(malformed(texts.fragment_before_start));
    events::ToolAccumulator& tool = found->second;
    // The index alone does not settle which call is meant: the frame's item id must agree with the
    // one stored at the start, or the text could join another call's arguments.
    if (!names_the_call(tool, *item_id, custom)) return std::unexpected(malformed(texts.changed_during_fragments));
    // No structure scan in this dialect: the provider's item boundaries delimit the call.
    tool.arguments += *text;
    Events out;
    // The text is moved out only now, after it was appended to the accumulator. An empty fragment
    // yields an event as well.
    out.emplace_back(Event::ToolArgumentsDelta{*index, std::move(*text)});
    return out;
}

StepResult final_text(NormalizerFrame& n, const bj::object& frame, bool custom) {
    const Texts& texts = texts_of(custom);
    auto index = openai_index(frame, "output_index", kOutputIndexLabel);
    if (!index) return std::unexpected(std::move(index.error()));
    auto item_id = openai_identity(frame, "item_id", texts.item_id);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    auto found = n.tools().find(*index);
    if (found == n.tools().end()) return std::unexpected(malformed(texts.completed_before_start));
    if (!names_the_call(found->second, *item_id, custom)) {
        return std::unexpected(malformed(texts.changed_at_final_text));
    }
    auto text = required_text(frame, texts.final_key, texts.final_label);
    if (!text) return std::unexpected(std::move(text.error()));
    Events out;
    // This does not finish the call. That is left to item_done, which compares its own copy of the
    // text again and then finds it already stored.
    if (auto reconciled = reconcile_arguments(n, *index, *text, out); !reconciled) {
        return std::unexpected(std::move(reconciled.error()));
    }
    return out;
}

StepResult item_done(NormalizerFrame& n, ResponsesItems& items, std::uint32_t output_index, bool custom,
                     std::optional<events::ProviderOutputItemStatus> status, const bj::object& item) {
    const Texts& texts = texts_of(custom);
    auto item_id = optional_openai_identity(item, "id", texts.item_id);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    // Unlike at the start, a bind that answers false is accepted; only an error stops the step.
    if (auto bound = items.bind_output_item(n, output_index, texts.kind, *item_id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto identity = read_identity(item, texts);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto text = required_text(item, texts.final_key, texts.final_label);
    if (!text) return std::unexpected(std::move(text.error()));

    auto found = n.tools().find(output_index);
    if (found == n.tools().end()) return std::unexpected(malformed(texts.completed_before_start));
    events::ToolAccumulator& tool = found->second;
    // Each part of the identity must be as it was at the start. Optional parts compare as
    // optionals: both absent is equal, one absent is not, so an item started without an id and
    // completed with one is refused.
    const bool same = tool.item_id == *item_id && tool.call_id == identity->call_id && tool.name == identity->name &&
                      tool.namespace_ == identity->namespace_ && tool.caller == identity->caller;
    if (!same) return std::unexpected(malformed(texts.changed_at_completion));

    Events out;
    if (auto reconciled = reconcile_arguments(n, output_index, *text, out); !reconciled) {
        return std::unexpected(std::move(reconciled.error()));
    }
    tool.status = status;
    out.emplace_back(Event::ProviderOutputItemCompleted{output_index, texts.kind, tool.item_id, status, std::nullopt});

    if (custom) {
        // Custom input goes straight to completion whatever the status: the cut check is for JSON
        // arguments, and drop_cut_call turns custom calls away.
        if (auto done = complete_streamed_tool(output_index, tool, out); !done) {
            return std::unexpected(std::move(done.error()));
        }
    } else if (status == events::ProviderOutputItemStatus::incomplete) {
        // An item declared incomplete has its own completion, so its arguments are not put through
        // drop_cut_call here.
        if (auto done = complete_streamed_tool_truncated(output_index, tool, out); !done) {
            return std::unexpected(std::move(done.error()));
        }
    } else {
        // Reached for any other status and for none at all, since an empty optional is not equal
        // to incomplete. Arguments that stop inside their JSON object drop the call instead of
        // failing the step.
        auto dropped = relay_finish::complete_streamed_tool_or_drop_cut(output_index, tool, out);
        if (!dropped) return std::unexpected(std::move(dropped.error()));
        if (*dropped) n.note_cut_call();
    }
    return out;
}

std::expected<void, errors::Failure> reconcile_arguments(NormalizerFrame& n, std::uint32_t index,
                                                         std::string_view final_text, Events& events) {
    auto found = n.tools().find(index);
    if (found == n.tools().end()) return std::unexpected(malformed("OpenAI function call completed before its start"));
    events::ToolAccumulator& tool = found->second;
    // Streamed text must equal the final text byte for byte, and the final text never replaces it.
    // Fragments {"a": and 1} match a final {"a":1} and add no event, while a final {"a": 1} with a
    // space fails.
    if (!tool.arguments.empty()) {
        if (tool.arguments != final_text) {
            return std::unexpected(malformed("OpenAI tool argument fragments changed at done"));
        }
        return {};
    }
    if (final_text.empty()) return {};
    if (auto reserved = n.reserve_tool_bytes(final_text.size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    tool.arguments.assign(final_text);
    // Takes the place of the fragments that never came, so the call's deltas still add up to its
    // final text. A second pass with the same text then takes the equal branch above and emits
    // nothing.
    events.emplace_back(events::Event::ToolArgumentsDelta{index, tool.arguments});
    return {};
}

}  // namespace openai::responses_tools
}  // namespace qvn::dialects
