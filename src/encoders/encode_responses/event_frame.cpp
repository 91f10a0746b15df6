/*
 * Writes server-sent event frames straight into a FrameBuffer's text. An EventFrame opens the JSON
 * object when constructed, its member calls append keys and values, and end closes both object and
 * frame. For a frame carrying one delta string, event_head and delta_frame give the same opening
 * from a reusable head.
 */
#include "encoders/encode_responses/event_frame.hpp"

#include "json/writer.hpp"

#include <charconv>

namespace qvn::encode_responses::output {

EventFrame::EventFrame(encode::FrameBuffer& out, std::string_view name, std::uint64_t sequence_number)
    : out_(out), buffer_(out.buffer()) {
    buffer_ += "event: ";
    buffer_ += name;
    buffer_ += "\ndata: {\"type\":";
    encode::append_json_string(buffer_, name);
    buffer_ += ",\"sequence_number\":";
    // The largest 64-bit value has 20 digits, so 24 characters suffice and the conversion cannot
    // fail.
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, sequence_number);
    buffer_.append(digits, written.ptr);
}

// The comma can come first because the constructor has already written two members. The caller
// must append exactly one JSON value to the returned buffer.
std::string& EventFrame::member(std::string_view key) {
    buffer_ += ',';
    encode::append_json_string(buffer_, key);
    buffer_ += ':';
    return buffer_;
}

EventFrame& EventFrame::text(std::string_view key, std::string_view value) {
    encode::append_json_string(member(key), value);
    return *this;
}

EventFrame& EventFrame::number(std::string_view key, std::uint64_t value) {
    auto& buffer = member(key);
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, value);
    buffer.append(digits, written.ptr);
    return *this;
}

EventFrame& EventFrame::json(std::string_view key, const boost::json::value& value) {
    encode::append_json(member(key), value);
    return *this;
}

// The text is copied as it stands, so it must already be one complete JSON value on a single line.
EventFrame& EventFrame::raw(std::string_view key, std::string_view json_text) {
    member(key) += json_text;
    return *this;
}

void EventFrame::end() {
    buffer_ += "}\n\n";
    out_.end_frame();
}

std::string event_head(std::string_view name) {
    std::string head = "event: ";
    head += name;
    head += "\ndata: {\"type\":";
    encode::append_json_string(head, name);
    head += ",\"sequence_number\":";
    return head;
}

// Nothing is added around the pieces: members must run from its leading comma to the colon before
// the delta, and tail must close the object and supply the blank line.
void delta_frame(encode::FrameBuffer& out, std::string_view head, std::uint64_t sequence_number,
                 std::string_view members, std::string_view delta, std::string_view tail) {
    auto& buffer = out.buffer();
    // The 24 covers the digits; quotes and escapes may need more, and the string then grows as
    // usual.
    buffer.reserve(buffer.size() + head.size() + members.size() + delta.size() + tail.size() + 24);
    buffer += head;
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, sequence_number);
    buffer.append(digits, written.ptr);
    buffer += members;
    encode::append_json_string(buffer, delta);
    buffer += tail;
    out.end_frame();
}

}  // namespace qvn::encode_responses::output
