// The per-attempt decoder from provider body bytes to frames: server-sent events, the binary
// event-stream, or nothing for the decision models, which do not stream.
#pragma once
#include "framing/eventstream.hpp"
#include "failures/dialect.hpp"
#include "framing/sse.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::dialects {

inline constexpr std::string_view kDecisionModelsDoNotStream = "decision models do not stream";

class FrameDecoder {
public:
    // The variant a dialect reads: the four text dialects use server-sent events,
    // "bedrock_converse_stream" the event-stream, "veltrane_orbitalis" none.
    enum class Framing { server_sent_events, event_stream, no_stream };

    explicit FrameDecoder(Framing framing);

    Framing framing() const;
    // A rung that produces images raises the server-sent-events budget to 64 MiB before any
    // byte is fed; the other variants have no such budget.
    void raise_event_budget_for_images();
    // The server-sent-events budget; nothing for the other variants.
    std::optional<std::size_t> max_event_bytes() const;

    // Appends one body chunk; the frames it completes, in order, or an error text.
    std::expected<std::vector<sse::SseEvent>, std::string> feed(std::string_view bytes);
    // End of body: no frame, one final frame, or an error text.
    std::expected<std::optional<sse::SseEvent>, std::string> finish();

private:
    struct NoStream {};
    std::variant<sse::SseDecoder, eventstream::Decoder, NoStream> state_;
};

// The framing a dialect's provider body uses.
FrameDecoder::Framing framing_for(Dialect dialect) noexcept;

}  // namespace qvn::dialects
