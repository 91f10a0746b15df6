/*
 * Decodes a captured wire response into the response a record holds. WireResponse::decode picks
 * one of three paths: a spilled body is passed on undecoded, an event stream goes to decode_sse,
 * and the rest goes to decode_json. The two decoders measure their result against the wire limit,
 * but only the stream decoder shortens its content to fit.
 */
#include "capture/record/response.hpp"

#include "json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <variant>

namespace qvn::capture::response {

namespace {

std::optional<record::Response> decode_sse(const WireResponse& wire) {
    auto [frames, sources] = data_frames_with_sources(wire.body);
    bool truncated = wire.truncated;
    // Each pass builds a full candidate and measures it. When it is too large the later half of
    // the frames goes: 5 frames become 2, then 1, then 0, and an empty list that still exceeds the
    // limit gives nothing.
    while (true) {
        std::optional<std::string> source_json;
        if (!sources.empty()) {
            // The source text must be taken before the frames are normalized, since it records
            // them as received.
            source_json = source_frames(frames, sources);
            for (auto& frame : frames) normalize(frame);
        } else {
            boost::json::value list(std::move(frames));
            source_json = lossless_projection(list);
            frames = std::move(list.get_array());
        }
        record::Response candidate{record::SseResponse{wire.status, std::move(frames), truncated,
                                                       wire.client_disconnected, std::move(source_json)}};
        if (record::Response::json_bytes(candidate) <= wire.limit) return candidate;
        auto& sse = std::get<record::SseResponse>(candidate.kind);
        frames = std::move(sse.frames);
        if (sse.source_json) {
            // Start the next pass from the frames as received, not the normalized ones.
            json::ReadOptions options;
            options.duplicates = json::Duplicates::last_wins;
            auto read_back = json::parse(*sse.source_json, options);
            if (read_back && read_back->is_array()) frames = std::move(read_back->get_array());
        }
        if (frames.empty()) return std::nullopt;
        frames.resize(frames.size() / 2);
        truncated = true;
    }
}

std::optional<record::Response> decode_json(const WireResponse& wire) {
    // A partial body is refused even if it would parse; event streams instead carry these two
    // flags into the record.
    if (wire.truncated || wire.client_disconnected) return std::nullopt;
    json::ReadOptions options;
    options.duplicates = json::Duplicates::last_wins;
    auto parsed = json::parse(wire.body, options);
    if (!parsed) return std::nullopt;
    boost::json::value body = std::move(*parsed);
    std::optional<std::string> source_json;
    if (contains_wide_number(body)) {
        (void)lossless_projection(body);
        // With a wide number present, the received text itself is kept as the source, and the
        // projection's returned text is discarded.
        source_json = wire.body;
    } else {
        source_json = lossless_projection(body);
    }
    record::Response candidate{record::JsonResponse{wire.status, std::move(body), std::move(source_json)}};
    if (record::Response::json_bytes(candidate) > wire.limit) return std::nullopt;
    return candidate;
}

}  // namespace

std::optional<record::Response> WireResponse::decode(WireResponse wire) {
    std::optional<record::Response> out;
    // The spill is tested first, so neither the body nor the limit is looked at for a spilled
    // response.
    if (wire.spill) {
        out = record::Response{record::SpilledResponse{std::move(wire.spill), wire.status, wire.sse, wire.truncated,
                                                       wire.client_disconnected}};
    } else if (wire.sse) {
        out = decode_sse(wire);
    } else {
        out = decode_json(wire);
    }
    // Whatever the outcome, the relay and the body go with the wire response here.
    wire.relay.reset();
    // Swapping with an empty string releases the buffer here, whereas clear would keep its
    // capacity until wire is destroyed.
    std::string().swap(wire.body);
    return out;
}

}  // namespace qvn::capture::response
