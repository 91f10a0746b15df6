// The capture session a client names with `x-session-id`, for the text routes' admission.
#pragma once
#include "http/headers.hpp"

#include <optional>
#include <string_view>

namespace qvn::capture {

// The header's value when it occurs once and is 1 to 512 bytes of visible ASCII without spaces;
// borrowed from the headers. The routes read it through their capture hooks, which own the
// reader; this is that same reader under capture's name.
std::optional<std::string_view> session_id(const http::Headers& headers);

}  // namespace qvn::capture
