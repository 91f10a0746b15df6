/*
 * Forwards the session header lookup to the capture hooks' own reader.
 */
#include "capture/session_id.hpp"

#include "routes/capture_hooks.hpp"

namespace qvn::capture {

std::optional<std::string_view> session_id(const http::Headers& headers) { return capture_hooks::session_id(headers); }

}  // namespace qvn::capture
