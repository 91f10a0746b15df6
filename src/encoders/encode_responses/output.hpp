// Message and tool-call items of the Responses encoder (operations in output.cpp), and the empty
// content parts a message opens with.
#pragma once
#include <string_view>

namespace qvn::encode_responses::output {

inline constexpr std::string_view kEmptyTextPart = R"({"type":"output_text","text":"","annotations":[]})";
inline constexpr std::string_view kEmptyRefusalPart = R"({"type":"refusal","refusal":""})";

}  // namespace qvn::encode_responses::output
