// The Anthropic Messages stream task: spawned once the answer's 200 head is out, it reads the
// rest of the committed attempt, passes each event through the streamed output guardrail, encodes
// the Messages events and sends them; at the terminal it seals a due reasoning carrier and
// settles before the last events leave. A failure is settled first and then reported to the
// client as an "error" event, whatever the settlement's outcome. It owns everything of the
// request from then on.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "failures/errors.hpp"
#include "routes/stream_task.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvn::route_messages {

// The Messages task's inputs: the shared ones (a Messages request holds no replay lease).
using StreamInputs = text_route::StreamInputs;

// The task. Nothing awaits it: it ends by itself, after exactly one ending.
boost::asio::awaitable<void> stream_messages(std::unique_ptr<StreamInputs> inputs);

// Sends the failure (in its boundary form) as the encoder's "error" event, each frame under the
// deadline, stopping at the first one not sent. Nothing once the encoder emitted its terminal;
// an encoder that cannot report it (one that never started) still yields the one "error" event
// of the Anthropic error body, so a stream never ends as an empty success.
boost::asio::awaitable<void> emit_messages_failure(rt::Instant deadline, respond::BodySender& sender,
                                                   encode_messages::MessagesSseEncoder& encoder,
                                                   errors::Failure failure);

}  // namespace qvn::route_messages
