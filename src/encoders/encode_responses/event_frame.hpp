// The Responses event frame writer: whole frames member by member, and the hot delta frames in
// few appends.
#pragma once
#include "encoders/encode/contract.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::encode_responses::output {

// One event frame written straight into the buffer, the same bytes as the compact JSON of
// {"type": name, "sequence_number": n, members...}:
//   "event: " name "\n" "data: " {...} "\n\n"
// Members are appended in call order; end() closes the frame.
class EventFrame {
public:
    EventFrame(encode::FrameBuffer& out, std::string_view name, std::uint64_t sequence_number);
    EventFrame(const EventFrame&) = delete;
    EventFrame& operator=(const EventFrame&) = delete;

    EventFrame& text(std::string_view key, std::string_view value);
    EventFrame& number(std::string_view key, std::uint64_t value);
    EventFrame& json(std::string_view key, const boost::json::value& value);
    // A member whose value is already JSON text.
    EventFrame& raw(std::string_view key, std::string_view json_text);
    void end();
    // Opens a member and gives the buffer, where the caller appends its value's JSON text.
    std::string& member(std::string_view key);

private:

    encode::FrameBuffer& out_;
    std::string& buffer_;
};

// "event: NAME\ndata: {\"type\":\"NAME\",\"sequence_number\":" for a fixed event name.
std::string event_head(std::string_view name);

// The hot delta frames, in few appends: a fixed head, the sequence number, the item's members
// up to "delta" (cached per item), the delta as a JSON string, then the fixed tail.
void delta_frame(encode::FrameBuffer& out, std::string_view head, std::uint64_t sequence_number,
                 std::string_view members, std::string_view delta, std::string_view tail);

}  // namespace qvn::encode_responses::output
