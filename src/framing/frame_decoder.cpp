/*
 * Chooses how a provider body is cut into frames and forwards its bytes to the decoder chosen. The
 * dialect is mapped to a framing by framing_for, the constructor turns that framing into one
 * alternative of state_, and feed and finish dispatch on it. The alternative stays the same for
 * the decoder's life, and the one without a stream answers both calls with an error.
 */
#include "framing/frame_decoder.hpp"

#include "failures/dialect.hpp"

#include <utility>

namespace qvn::dialects {

namespace {

// Joins several lambdas into one callable for std::visit. The using declaration makes their call
// operators overload each other; inherited from separate bases, they would be ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

FrameDecoder::Framing framing_for(Dialect dialect) noexcept {
    switch (dialect) {
        case Dialect::openai_responses:
        case Dialect::anthropic_messages:
        case Dialect::openai_compatible:
        case Dialect::gemini_generate_content: return FrameDecoder::Framing::server_sent_events;
        case Dialect::bedrock_converse_stream: return FrameDecoder::Framing::event_stream;
        // There is no default label, so a compiler can warn when a new dialect is not listed here.
        case Dialect::veltrane_orbitalis: break;
    }
    return FrameDecoder::Framing::no_stream;
}

FrameDecoder::FrameDecoder(Framing framing) : state_(NoStream{}) {
    if (framing == Framing::server_sent_events) {
        state_.emplace<sse::SseDecoder>(sse::kDefaultEventBudget);
    } else if (framing == Framing::event_stream) {
        state_.emplace<eventstream::Decoder>();
    }
}

FrameDecoder::Framing FrameDecoder::framing() const {
    // The numbers follow the order of the alternatives in state_, so reordering the variant means
    // changing them too.
    switch (state_.index()) {
        case 0: return Framing::server_sent_events;
        case 1: return Framing::event_stream;
        default: return Framing::no_stream;
    }
}

void FrameDecoder::raise_event_budget_for_images() {
    if (auto* sse = std::get_if<sse::SseDecoder>(&state_)) sse->set_max_event_bytes(sse::kImageEventBudget);
}

std::optional<std::size_t> FrameDecoder::max_event_bytes() const {
    if (const auto* sse = std::get_if<sse::SseDecoder>(&state_)) return sse->max_event_bytes();
    return std::nullopt;
}

std::expected<std::vector<sse::SseEvent>, std::string> FrameDecoder::feed(std::string_view bytes) {
    // std::visit needs one return type from all the lambdas, hence the spelled-out type on the
    // NoStream one, whose std::unexpected would otherwise differ.
    return std::visit(
        Overloaded{
            [&](sse::SseDecoder& decoder) { return decoder.feed(bytes); },
            [&](eventstream::Decoder& decoder) { return decoder.feed(bytes); },
            [](NoStream&) -> std::expected<std::vector<sse::SseEvent>, std::string> {
                return std::unexpected(std::string(kDecisionModelsDoNotStream));
            },
        },
        state_);
}

std::expected<std::optional<sse::SseEvent>, std::string> FrameDecoder::finish() {
    return std::visit(
        Overloaded{
            [](sse::SseDecoder& decoder) { return decoder.finish(); },
            [](eventstream::Decoder& decoder) { return decoder.finish(); },
            [](NoStream&) -> std::expected<std::optional<sse::SseEvent>, std::string> {
                return std::unexpected(std::string(kDecisionModelsDoNotStream));
            },
        },
        state_);
}

}  // namespace qvn::dialects
