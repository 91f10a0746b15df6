// Names the calling thread for the OS (truncated to the 15 bytes Linux keeps).
#pragma once
#include <string_view>

namespace qvn::thread_name {

void set(std::string_view name);

}  // namespace qvn::thread_name
