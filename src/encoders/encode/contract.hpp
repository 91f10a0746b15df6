// What every client encoder shares: the frame buffer its calls append to, and the protocol
// violation error with which it refuses an event sequence its client format cannot carry.
#pragma once
#include "failures/errors.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::encode {

// The frames of one or more encoder calls in one reusable text: a route writes text() as one
// chunk and clears it, the fixtures and tests read the frames one by one.
class FrameBuffer {
public:
    struct Mark {
        std::size_t bytes = 0;
        std::size_t frames = 0;
    };

    void clear() noexcept {
        text_.clear();
        ends_.clear();
    }
    bool empty() const noexcept { return ends_.empty(); }
    std::size_t size() const noexcept { return ends_.size(); }
    std::string_view operator[](std::size_t i) const noexcept;
    // Every frame, in order, without separators.
    std::string_view text() const noexcept { return text_; }
    std::vector<std::string> to_vector() const;

    // A frame is written by appending its bytes to buffer() and then calling end_frame().
    std::string& buffer() noexcept { return text_; }
    void end_frame() { ends_.push_back(text_.size()); }

    // Where a call began, so that a refused call leaves no frame behind.
    Mark mark() const noexcept { return {text_.size(), ends_.size()}; }
    void rollback(Mark mark) noexcept;

private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

// 502 "invalid_provider_stream" of type "api_error" with the given message and no parameter.
errors::PublicError protocol_violation(std::string_view message);

// Runs one buffered encoder call and returns its frames as separate texts.
template <class Call>
std::expected<std::vector<std::string>, errors::PublicError> collect_frames(Call&& call) {
    FrameBuffer out;
    auto done = call(out);
    if (!done) return std::unexpected(std::move(done.error()));
    return out.to_vector();
}

}  // namespace qvn::encode
