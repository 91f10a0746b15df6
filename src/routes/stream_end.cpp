/*
 * Turns the end of a stream into one settlement and a few last frames, keeping no state of its
 * own: the guard, lease slot, copy, sender and encoder all belong to the caller. A caller awaits
 * one of the two settling functions first and goes on to finish_stream_terminal only when the
 * settlement was taken, because that function publishes and sends without asking again. The two
 * failure functions feed a Failed event to an encoder and ask its finished() first, so that a
 * stream does not get a second ending.
 */
#include "routes/stream_end.hpp"

#include "admission/settlement.hpp"
#include "json/writer.hpp"

#include <string_view>
#include <utility>

namespace qvn::respond {

namespace asio = boost::asio;
using E = events::Event;

namespace {

constexpr std::string_view kRequestIdHeader = "x-request-id";

// The view points into the caller's headers and lasts only as long as they do. The name must match
// exactly, lower case included; without a match the id is empty.
std::string_view diagnostics_id(const HeaderPairs& served_headers) {
    for (const auto& [name, value] : served_headers) {
        if (name == kRequestIdHeader) return value;
    }
    return {};
}

}  // namespace

asio::awaitable<bool> settle_stream_end(std::vector<std::string> tool_names, std::optional<events::Event> terminal,
                                        std::optional<events::Usage> usage, settlement::AttemptGuard& guard,
                                        bool cancel_when_no_terminal) {
    if (!terminal || !terminal->is_terminal()) {
        if (!cancel_when_no_terminal) co_return true;
        co_return co_await guard.settle_cancelled(std::move(tool_names), std::move(usage));
    }
    // A terminal decides the outcome even when the cancel flag is set: client_lost passes true,
    // yet a stream that had already taken its Completed event settles as completed.
    auto [outcome, failure] = settlement::cancellation_outcome(terminal);
    co_return co_await guard.settle(std::string(outcome), std::move(tool_names), std::move(usage), std::move(failure),
                                    true);
}

asio::awaitable<settlement::JointSettlement> settle_stream_end_after(std::optional<bridge::Call> preceding,
                                                                     std::vector<std::string> tool_names,
                                                                     std::optional<events::Event> terminal,
                                                                     std::optional<events::Usage> usage,
                                                                     settlement::AttemptGuard& guard,
                                                                     bool cancel_when_no_terminal) {
    if (terminal && terminal->is_terminal()) {
        auto [outcome, failure] = settlement::cancellation_outcome(terminal);
        co_return co_await guard.settle_after(std::move(preceding), std::string(outcome), std::move(tool_names),
                                              std::move(usage), std::move(failure), true);
    }
    // Nothing carries the call: it goes first, on its own.
    settlement::JointSettlement result;
    // The answer is stored without being tested, so a call that reports a failure does not hold
    // back the settlement.
    if (preceding) result.preceding = co_await settlement::call_alone(guard.bridge(), std::move(*preceding));
    result.settled = co_await settle_stream_end(std::move(tool_names), std::move(terminal), std::move(usage), guard,
                                                cancel_when_no_terminal);
    co_return result;
}

asio::awaitable<void> finish_stream_terminal(std::vector<std::string> final_frames, rt::Instant deadline,
                                             BodySender& sender, std::optional<replay::OwnerLease>& lease_slot,
                                             std::optional<replay::ReplayCopy>& copy,
                                             const HeaderPairs& served_headers) {
    const std::string_view id = diagnostics_id(served_headers);
    if (lease_slot) {
        // The starting value serves the branch without a copy, which is then logged with the same
        // reason as an overflow.
        auto published = replay::StreamPublication::overflowed;
        if (copy) {
            // Must come before the send loop, which moves each frame out; publishing later would
            // read moved-from strings.
            published = co_await replay::publish_stream_copy(lease_slot, *copy, final_frames);
        } else {
            // A keyed stream that kept no copy has no record to give: its key is given up.
            co_await replay::abandon_held(lease_slot);
        }
        if (auto reason = replay::stream_exit_reason(published)) log_stream_exit(id, *reason);
    }
    // With three frames and the second one refused, the first has gone out, one exit line is
    // written and the third is never tried. A record published above stays published.
    for (auto& frame : final_frames) {
        const bool sent = co_await send_bounded(deadline, sender, std::move(frame));
        if (!sent) {
            log_stream_exit(id, kExitTerminalDeliveryClosedOrDeadline);
            co_return;
        }
    }
}

std::vector<std::string> failure_frames(encode::ChatSseEncoder& encoder, const errors::Failure& failure) {
    if (encoder.finished()) return {};
    const events::Event failed = E::Failed{failure};
    auto frames = encoder.feed(failed);
    if (frames) return std::move(*frames);
    // The refused encoder gives no bytes, so the error event is written by hand: the data line
    // with its blank line, then the sentinel that ends a chat stream.
    std::string body = "data: ";
    body += encode::compact_json(failure.public_error().json_body());
    body += "\n\n";
    std::vector<std::string> fallback;
    fallback.push_back(std::move(body));
    fallback.emplace_back(encode::kChatSentinel);
    return fallback;
}

// There is no hand-written fallback as in failure_frames, and the caller learns nothing from the
// result: a finished encoder, a refused failure and an unsent frame all just return.
asio::awaitable<void> emit_responses_failure(rt::Instant deadline, BodySender& sender,
                                             encode_responses::ResponsesSseEncoder& encoder, errors::Failure failure) {
    if (encoder.finished()) co_return;
    const events::Event failed = E::Failed{std::move(failure)};
    auto frames = encoder.feed(failed);
    if (!frames) co_return;
    for (auto& frame : *frames) {
        const bool sent = co_await send_bounded(deadline, sender, std::move(frame));
        if (!sent) co_return;
    }
}

}  // namespace qvn::respond
