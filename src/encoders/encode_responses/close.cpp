/*
 * Ends a Responses stream: it checks the seal, closes the items that are still open, then writes
 * the final event with the whole response. Items close in slot order, the same order in which the
 * response lists them. Closing comes before the final event so that each item's done event
 * precedes the response that contains it. The status and failure stored on the way let
 * terminal_response build the same response again after the stream has ended.
 */
#include "encoders/encode_responses/close.hpp"

#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/event_frame.hpp"

namespace qvn::encode_responses {

state::StatusCode close::terminal_code(std::string_view status) noexcept {
    return status == "completed" ? state::kCompleted : state::kIncomplete;
}

namespace {

namespace bj = boost::json;

constexpr std::string_view kNotSealed = "Responses Fireworks reasoning was not sealed by gateway authority.";

}  // namespace

std::expected<void, errors::PublicError> ResponsesSseEncoder::finish(std::string_view status,
                                                                     const errors::Failure* failure,
                                                                     FrameBuffer& out) {
    // Only a completed answer with at least one tool and route reasoning needs the seal. The check
    // comes before any item is closed or frame written, so a refusal leaves the open items as they
    // were.
    if (status == "completed" && !tools_.empty() && route_reasoning_) {
        if (!sealed_reasoning) return std::unexpected(encode::protocol_violation(kNotSealed));
        // The seal is required even when the client did not ask for encrypted reasoning; the flag
        // only decides whether it is put on the item. It must be set before the loop, which builds
        // that item.
        if (envelope_.include_encrypted_reasoning) route_reasoning_->encrypted_content = *sealed_reasoning;
    }
    const state::StatusCode code = close::terminal_code(status);

    // Closing appends no slot, so the walk by position sees the slots as they were.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const auto slot = slots_[i];
        switch (slot.kind) {
            case state::OutputSlot::Kind::message:
                // An inferred message closes as completed even if the answer ends incomplete; a
                // message keyed by a provider output index takes the terminal's code.
                close_message(slot.message, slot.message.is_inferred() ? state::kCompleted : code, out);
                break;
            case state::OutputSlot::Kind::tool: {
                auto tool = tools_.find(slot.index);
                // A slot can be reserved before its tool has started, so a missing entry is
                // skipped. A tool closed earlier must not send its closing events twice.
                if (tool == tools_.end() || tool->second.closed) break;
                // Only an item the provider announced takes the terminal's code. Without an entry
                // in provider_starts_, a tool closes as completed even under "incomplete".
                close_tool(slot.index, provider_starts_.contains(slot.index) ? code : state::kCompleted, out);
                break;
            }
            case state::OutputSlot::Kind::reasoning:
                close_reasoning(slot.index, provider_starts_.contains(slot.index) ? code : state::kCompleted, out);
                break;
            case state::OutputSlot::Kind::hosted: {
                auto hosted = hosted_.find(slot.index);
                // The done flag keeps a hosted item that was already completed from getting a
                // second done event.
                if (hosted == hosted_.end() || hosted->second.done) break;
                hosted->second.done = true;
                begin_event(out, "response.output_item.done")
                    .number("output_index", hosted->second.output_index)
                    .json("item", bj::value(hosted->second.item))
                    .end();
                break;
            }
            case state::OutputSlot::Kind::route_reasoning:
                close_route_reasoning(code, out);
                break;
        }
    }

    finished_ = true;
    terminal_status_ = status;
    if (failure) terminal_failure_ = *failure;
    std::string_view name = status == "completed"    ? std::string_view("response.completed")
                            : status == "incomplete" ? std::string_view("response.incomplete")
                            : status == "failed"     ? std::string_view("response.failed")
                                                     : std::string_view();
    // Declared outside the branch because name may view it until the frame is begun. A status such
    // as "cancelled" gives "response.cancelled".
    std::string other;
    if (name.empty()) {
        other = "response.";
        other += status;
        name = other;
    }
    auto frame = begin_event(out, name);
    append_response(frame.member("response"), status, failure);
    frame.end();
    return {};
}

void ResponsesSseEncoder::close_route_reasoning(state::StatusCode code, FrameBuffer& out) {
    if (!route_reasoning_ || route_reasoning_->done) return;
    auto& reasoning = *route_reasoning_;
    reasoning.done = true;
    reasoning.status = code;
    const bj::value item(reasoning.item(true, code, envelope_.include_encrypted_reasoning));
    // The summary's closing events go out before the done event of the item that holds the
    // summary.
    summary_done_events(reasoning, out);
    begin_event(out, "response.output_item.done")
        .number("output_index", reasoning.output_index)
        .json("item", item)
        .end();
}

}  // namespace qvn::encode_responses
