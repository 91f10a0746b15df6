// Capture's readers of outside bytes: the SSE frame reader with its source texts and the
// projections over its frames, the host's request, relay metadata and configuration readers,
// and the NUL and size rules on whatever they read. Nothing crashes, sizes are exact, no
// normalized value holds U+0000 and source texts read back.
#include "capture/record/bounds.hpp"
#include "capture/record/budget.hpp"
#include "capture/collector/collector.hpp"
#include "capture/record/projection.hpp"
#include "capture/record/relay.hpp"
#include "capture/record/response.hpp"
#include "check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace qvn;

// Taken by value because the projection below may rewrite it, so the size is compared with the
// compact text both before and after that step.
void check_value(boost::json::value value) {
    qvn::fuzz::check(capture::budget::json_bytes(value) == encode::compact_json(value).size());
    auto source = capture::response::lossless_projection(value);
    // Checked only after the projection, since parsed input can still carry an escaped U+0000 up
    // to that point.
    qvn::fuzz::check(!capture::response::contains_nul(value));
    if (source) {
        // The projection may sit a level or two under the readers' depth limit.
        json::ReadOptions options;
        // A repeated key is accepted here, so the check fails only on text that does not parse or
        // nests deeper than 256.
        options.duplicates = json::Duplicates::last_wins;
        options.max_depth = 256;
        qvn::fuzz::check(json::parse(*source, options).has_value());
    }
    qvn::fuzz::check(capture::budget::json_bytes(value) == encode::compact_json(value).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // One byte steers the whole run: bit 0 picks the branch, bit 1 the flag given to the SSE
    // projection, and the full value scales the limits. Mode 6 takes the frame branch with the
    // flag set and a limit of 64 + 24 = 88.
    const std::uint8_t mode = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (mode % 2 == 0) {
        auto [frames, sources] = capture::response::data_frames_with_sources(text);
        std::size_t previous = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            qvn::fuzz::check(sources[i].first < frames.size());
            // Indexes strictly increase, so no frame has two source texts. The first entry is
            // exempt because index 0 is valid and equals the initial `previous`.
            qvn::fuzz::check(i == 0 || sources[i].first > previous);
            previous = sources[i].first;
        }
        const std::string source = capture::response::source_frames(frames, sources);
        auto read_back = json::parse_lenient(source);
        // Frames without a source entry must still appear in the joined array, hence the
        // comparison with the frame count rather than with `sources`.
        qvn::fuzz::check(read_back && read_back->is_array() && read_back->get_array().size() == frames.size());
        for (auto protocol : {capture::record::Protocol::chat_completions, capture::record::Protocol::responses,
                              capture::record::Protocol::messages}) {
            auto projected = capture::projection::CapturedResponse::sse(protocol, frames, mode & 2);
            qvn::fuzz::check(projected.value.is_object());
            // The implication runs one way: a terminal value may still be unsuccessful.
            qvn::fuzz::check(!projected.successful || capture::projection::terminal(protocol, projected.value));
        }
        capture::response::WireResponse wire;
        wire.body = std::string(text);
        wire.sse = true;
        wire.limit = 64 + (std::size_t{mode} << 2);
        // `wire` is moved from here, so the check computes the limit again from `mode`.
        if (auto decoded = capture::response::WireResponse::decode(std::move(wire)))
            qvn::fuzz::check(capture::record::Response::json_bytes(*decoded) <= 64 + (std::size_t{mode} << 2));
        // Moving the frames has to come last, after the source and projection checks that read
        // them.
        check_value(boost::json::value(std::move(frames)));
        return 0;
    }

    if (auto parsed = json::parse_lenient(text)) check_value(*parsed);
    if (auto request = capture::bounds::read_request(text)) {
        // Only odd modes get here, so this runs from 272 to 4336.
        const std::uint64_t u = 256 + (std::uint64_t{mode} << 4);
        const std::uint64_t bounded = capture::bounds::bound_request(*request, true, u);
        qvn::fuzz::check(bounded == capture::record::Request::json_bytes(*request));
    }
    if (auto metadata = capture::relay::Metadata::read(text)) {
        // The metadata comes from the whole text, the second member from its first half, rounded
        // down: 5 bytes give 2, and the cut may split a UTF-8 sequence.
        capture::relay::Relay relay{std::move(*metadata), std::string(text.substr(0, text.size() / 2))};
        check_value(capture::relay::Relay::decode(std::move(relay)));
    }
    (void)capture::collector::Configuration::read(text);
    return 0;
}
