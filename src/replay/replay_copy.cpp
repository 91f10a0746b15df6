/*
 * Keeps a bounded copy of a stream's frames and, at the stream's end, hands it to the owner lease.
 * Overflow is one-way: the bytes are dropped once and the lease is then abandoned instead of
 * completed. The outcome maps to an exit reason only where a held lease led to no stored record.
 */
#include "replay/replay_copy.hpp"

#include "base/saturating.hpp"

namespace qvn::replay {

namespace asio = boost::asio;

ReplayCopy::ReplayCopy(std::string content_type, Headers headers, std::uint64_t max_bytes)
    : content_type_(std::move(content_type)), headers_(std::move(headers)) {
    // Reads the members because both parameters were moved from above.
    limit_ = body_budget(content_type_, headers_, max_bytes);
}

bool ReplayCopy::append(std::string_view frame) {
    if (!copying_) return false;
    // A body of exactly limit_ bytes still fits.
    if (saturating::add(body_.size(), frame.size()) > limit_) {
        std::string().swap(body_);
        copying_ = false;
        return false;
    }
    body_.append(frame);
    return true;
}

CachedResponse ReplayCopy::take_record() {
    CachedResponse record;
    record.content_type = content_type_;
    record.headers = headers_;
    record.body = std::move(body_);
    // A moved-from string has unspecified content; clearing it makes size() 0.
    body_.clear();
    record.status = 200;
    return record;
}

std::optional<std::string_view> stream_exit_reason(StreamPublication outcome) {
    switch (outcome) {
    case StreamPublication::overflowed: return kReplayCaptureOverflow;
    case StreamPublication::refused: return kReplayPublicationFailed;
    case StreamPublication::unkeyed:
    case StreamPublication::published: break;
    }
    return std::nullopt;
}

asio::awaitable<StreamPublication> publish_stream_copy(std::optional<OwnerLease>& lease_slot, ReplayCopy& copy,
                                                       const std::vector<std::string>& final_frames) {
    if (!lease_slot) co_return StreamPublication::unkeyed;
    for (const auto& frame : final_frames) {
        if (!copy.append(frame)) break;
    }
    // Moving alone would leave the optional engaged; exchange empties the slot before the first
    // suspension.
    std::optional<OwnerLease> lease = std::exchange(lease_slot, std::nullopt);
    // Asks the copy, not the loop: an earlier frame may have overflowed even when final_frames is
    // empty.
    if (!copy.copying()) {
        co_await lease->abandon();
        co_return StreamPublication::overflowed;
    }
    auto stored = co_await lease->complete(copy.take_record());
    co_return stored ? StreamPublication::published : StreamPublication::refused;
}

}  // namespace qvn::replay
