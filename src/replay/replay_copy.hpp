// The replay copy of a keyed stream: the frames sent so far, bounded so that the record built
// from them always fits the store, and its publication at the stream's successful end. The final
// frames reach the client whatever became of the publication.
#pragma once
#include "replay/replay.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::replay {

// The stream-exit reasons of a keyed stream whose record was not published.
inline constexpr std::string_view kReplayCaptureOverflow = "replay_capture_overflow";
inline constexpr std::string_view kReplayPublicationFailed = "replay_publication_failed";

class ReplayCopy {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // `headers`: the served headers sorted by name and value, stored with the record. The copy's
    // limit is what the store's bound leaves after the content type and the headers.
    ReplayCopy(std::string content_type, Headers headers, std::uint64_t max_bytes = kMaxBytes);

    // Appends a sent frame while copying. The first frame that would pass the limit empties the
    // copy, gives its memory back and ends copying for good. Yields whether copying goes on.
    bool append(std::string_view frame);
    bool copying() const { return copying_; }
    std::uint64_t limit() const { return limit_; }
    std::uint64_t size() const { return body_.size(); }

    // The record (status 200): the content type, the headers and the copied bytes, moved out.
    CachedResponse take_record();

private:
    std::string content_type_;
    Headers headers_;
    std::string body_;
    std::uint64_t limit_ = 0;
    bool copying_ = true;
};

enum class StreamPublication : std::uint8_t {
    unkeyed,     // no lease was held
    published,   // the record is stored; joiners and later claims get it
    overflowed,  // the copy outgrew its limit: the key was given up
    refused,     // the store refused the record (it dealt with the key itself)
};

// The stream-exit reason to write for an outcome; none when the record was published or the
// stream was not keyed.
std::optional<std::string_view> stream_exit_reason(StreamPublication outcome);

// At a keyed stream's successful end, before its final frames are sent: copies the final frames,
// then publishes the record through the lease taken out of its slot, or gives the key up when the
// copy overflowed. The slot is empty afterwards. Either way the caller then sends the final frames
// to the client (the attempt is already settled) and writes the reason of an unpublished record.
boost::asio::awaitable<StreamPublication> publish_stream_copy(std::optional<OwnerLease>& lease_slot, ReplayCopy& copy,
                                                              const std::vector<std::string>& final_frames);

}  // namespace qvn::replay
