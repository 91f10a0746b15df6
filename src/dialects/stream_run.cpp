#include "dialects/stream_run.hpp"

#include "framing/frame_decoder.hpp"
#include "events/json_view.hpp"

#include <boost/json/array.hpp>

#include <optional>
#include <utility>

namespace qvn::dialects {
namespace {

// A framing error as the relay reports it: malformed, failover eligible, nothing else.
errors::Failure decoder_failure(std::string message) {
    auto failure = errors::Failure::make(errors::FailureClass::malformed_response, std::move(message));
    failure.failover_eligible = true;
    return failure;
}

// Feeds one frame; the events are appended as their views. The failure, if the step failed.
std::optional<errors::Failure> feed_frame(Normalizer& normalizer, const Frame& frame, boost::json::array& views) {
    auto fed = normalizer.feed(frame);
    if (!fed) return std::move(fed.error());
    for (const auto& event : *fed) views.emplace_back(events::simplified_event(event));
    return std::nullopt;
}

// How the run ended: a failure that recovery may still turn into events, the verdict on an end
// without terminal (reported as it is), or no failure.
struct RunEnd {
    std::optional<errors::Failure> failure;
    bool recoverable = false;
};

RunEnd abnormal(errors::Failure failure) { return RunEnd{std::move(failure), true}; }

RunEnd run(Normalizer& normalizer, FrameDecoder& decoder, std::span<const std::string> chunks,
           boost::json::array& views) {
    for (const auto& chunk : chunks) {
        auto frames = decoder.feed(chunk);
        if (!frames) return abnormal(decoder_failure(std::move(frames.error())));
        for (const auto& frame : *frames) {
            if (auto failure = feed_frame(normalizer, frame, views)) return abnormal(std::move(*failure));
            if (normalizer.terminal_seen()) return {};
        }
    }
    auto last = decoder.finish();
    if (!last) return abnormal(decoder_failure(std::move(last.error())));
    if (*last) {
        if (auto failure = feed_frame(normalizer, **last, views)) return abnormal(std::move(*failure));
    }
    if (normalizer.terminal_seen()) return {};
    auto ended = normalizer.on_stream_end();
    if (!ended) return abnormal(std::move(ended.error()));
    if (!ended->empty()) {
        for (const auto& event : *ended) views.emplace_back(events::simplified_event(event));
        return {};
    }
    return RunEnd{normalizer.stream_ended(normalizer.terminal_seen()), false};
}

}  // namespace

boost::json::object normalize_stream(Dialect dialect, std::span<const std::string> chunks) {
    FrameDecoder decoder(framing_for(dialect));
    Normalizer normalizer(dialect);
    boost::json::array views;
    RunEnd end = run(normalizer, decoder, chunks, views);
    std::optional<errors::Failure> failure = std::move(end.failure);
    if (failure && end.recoverable) failure = recover_or_report(views, normalizer, std::move(*failure));

    boost::json::object result;
    result.emplace("events", std::move(views));
    if (failure) {
        boost::json::object reported;
        reported.emplace("failure_class", errors::failure_class_name(failure->failure_class));
        reported.emplace("safe_message", failure->safe_message);
        result.emplace("failure", std::move(reported));
    } else {
        result.emplace("failure", nullptr);
    }
    return result;
}

}  // namespace qvn::dialects
