// The end of a streamed answer, shared by the stream tasks: the attempt is settled from the
// terminal event before the client sees how the answer ended, a keyed stream's replay record is
// published before its final frames leave, and a failure becomes the frames of its surface.
#pragma once
#include "admission/attempt_guard.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "replay/replay.hpp"
#include "replay/replay_copy.hpp"
#include "routes/stream_delivery.hpp"
#include "rt/time.hpp"
#include "server/respond.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qvn::respond {

// Settles the attempt (final) from how the stream ended: "incomplete"; "failed" with the boundary
// form of the event's failure; "completed" for a completion, a stop sequence or a paused turn.
// Without a terminal event (a non-terminal event counts as none) it settles as cancelled when
// `cancel_when_no_terminal` is set and otherwise settles nothing. True when the control plane took
// the settlement or none was due; a caller that gets false sends no final frames.
boost::asio::awaitable<bool> settle_stream_end(std::vector<std::string> tool_names,
                                               std::optional<events::Event> terminal,
                                               std::optional<events::Usage> usage, settlement::AttemptGuard& guard,
                                               bool cancel_when_no_terminal);

// The same, with a call (when given) that the control plane runs just before the settlement, in
// the same bridge job (`settlement::AttemptGuard::settle_after`); its answer comes back beside the
// settlement's. When nothing is settled the call goes alone.
boost::asio::awaitable<settlement::JointSettlement> settle_stream_end_after(std::optional<bridge::Call> preceding,
                                                                            std::vector<std::string> tool_names,
                                                                            std::optional<events::Event> terminal,
                                                                            std::optional<events::Usage> usage,
                                                                            settlement::AttemptGuard& guard,
                                                                            bool cancel_when_no_terminal);

// After the settlement was taken: a keyed stream (a lease in the slot) copies the final frames and
// publishes its replay record, or gives its key up when the copy overflowed or is missing; either
// unpublished outcome is logged with its reason. Then the final frames are sent, each under the
// deadline, in every outcome (the attempt is already settled): the first frame not sent is logged
// and the rest are dropped. The slot is empty afterwards. The diagnostics id is the first
// "x-request-id" of the served headers. The references must stay valid while awaited.
boost::asio::awaitable<void> finish_stream_terminal(std::vector<std::string> final_frames, rt::Instant deadline,
                                                    BodySender& sender, std::optional<replay::OwnerLease>& lease_slot,
                                                    std::optional<replay::ReplayCopy>& copy,
                                                    const HeaderPairs& served_headers);

// The Chat Completions frames that report a failure (already in its boundary form): none when the
// encoder has emitted its terminal, else the encoder's frames for a failed terminal; when the
// encoder refuses that (for example it never started), the error body frame and the sentinel.
std::vector<std::string> failure_frames(encode::ChatSseEncoder& encoder, const errors::Failure& failure);

// Sends the Responses frames that report a failure, each under the deadline, stopping at the first
// one not sent. Nothing is sent when the encoder has emitted its terminal or refuses the failure.
boost::asio::awaitable<void> emit_responses_failure(rt::Instant deadline, BodySender& sender,
                                                    encode_responses::ResponsesSseEncoder& encoder,
                                                    errors::Failure failure);

}  // namespace qvn::respond
