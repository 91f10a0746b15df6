// The terminal step of the Responses encoder: the seal check of route reasoning, closing every
// open item in output order, and the "response.<status>" event (operations in close.cpp).
#pragma once
#include "encoders/encode_responses/state.hpp"

#include <string_view>

namespace qvn::encode_responses::close {

// The code items are closed with at the terminal: completed for "completed", else incomplete.
state::StatusCode terminal_code(std::string_view status) noexcept;

}  // namespace qvn::encode_responses::close
