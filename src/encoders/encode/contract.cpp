/*
 * Finds single frames in one shared text by their end offsets, and cuts text and offsets back
 * together on a rollback.
 */
#include "encoders/encode/contract.hpp"

namespace qvn::encode {

std::string_view FrameBuffer::operator[](std::size_t i) const noexcept {
    // i must be below size(). With ends 5 and 12, frame 1 is the 7 bytes from offset 5.
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
}

std::vector<std::string> FrameBuffer::to_vector() const {
    std::vector<std::string> frames;
    frames.reserve(ends_.size());
    for (std::size_t i = 0; i < ends_.size(); ++i) frames.emplace_back((*this)[i]);
    return frames;
}

void FrameBuffer::rollback(Mark mark) noexcept {
    if (mark.bytes <= text_.size()) text_.resize(mark.bytes);
    if (mark.frames <= ends_.size()) ends_.resize(mark.frames);
}

errors::PublicError protocol_violation(std::string_view message) {
    return errors::PublicError::make(502, "invalid_provider_stream", message, "api_error");
}

}  // namespace qvn::encode
