// The Responses stream task: spawned once the answer's 200 head is out, it reads the rest of the
// committed attempt, passes each event through the streamed output guardrail, encodes the
// numbered "response.*" events and sends them, while folding the answer into its retention. At
// the terminal it seals a due reasoning carrier, holds the terminal frames back, hands the
// continuation to `remember`, settles, and sends the held frames only when both succeeded. A
// failure is shown to the client first and settled afterwards. It owns everything of the
// request from then on and writes no stream-end line of its own.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "failures/errors.hpp"
#include "replay/replay.hpp"
#include "routes/stream_task.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::route_responses {

// The encoder's refusal of a carrier it cannot take any more.
inline constexpr std::string_view kCarrierOutsideStream =
    "Responses reasoning carrier was assigned outside its open stream.";

// The name of the one event a stream sends when it fails before its encoder could start.
inline constexpr std::string_view kErrorEventName = "error";

// The Responses task's inputs: the shared ones and the envelope of the committed rung.
struct StreamInputs : text_route::StreamInputs {
    using text_route::StreamInputs::StreamInputs;
    // Set by prepare (a default envelope made first would only be dropped).
    std::optional<encode_responses::envelope::ResponsesEnvelope> envelope;

    static void prepare(StreamInputs& inputs, const admission::Admission& admission,
                        const waterfall::CommittedAttempt& committed) {
        inputs.envelope.emplace(admission.responses_envelope_at(committed.depth));
    }
};

// The task. Nothing awaits it: it ends by itself, after exactly one ending.
boost::asio::awaitable<void> stream_responses(std::unique_ptr<StreamInputs> inputs);

// Gives the encoder the sealed carrier: refused (502 "invalid_provider_stream") once the encoder
// has finished its stream or when it already holds one.
std::expected<void, errors::PublicError> assign_carrier(encode_responses::ResponsesSseEncoder& encoder,
                                                        std::string carrier);

// The one Responses "error" event of a stream whose encoder never started: the public error's
// code, message and param, numbered 0 (the client has seen no event before it).
std::string error_event(const errors::PublicError& error);

}  // namespace qvn::route_responses
