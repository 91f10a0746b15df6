// Names the calling thread for the OS (truncated to the 15 bytes Linux keeps).
#pragma once
#include <string_view>

namespace qvn::rt {

void set_thread_name(std::string_view name);

}  // namespace qvn::rt
