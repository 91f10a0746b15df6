/*
 * Reads the session header and supplies the default capture hooks, which ask for nothing and
 * return answers and outcomes as they came. Overriding classes replace single hooks, and callers
 * can invoke them without checking whether capture is present.
 */
#include "routes/capture_hooks.hpp"

namespace qvn::capture_hooks {

std::optional<std::string_view> session_id(const http::Headers& headers) {
    const auto values = headers.all(kSessionIdHeader);
    // A repeated header names no session rather than the first of several.
    if (values.size() != 1) return std::nullopt;
    const std::string_view value = values.front();
    if (value.empty() || value.size() > kSessionIdMaxBytes) return std::nullopt;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        // Rejects space and control bytes at the low end, and DEL and non-ASCII bytes at the high
        // end: "a b" fails on 0x20.
        if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
    }
    return value;
}

bool CaptureHooks::wants_logprobs(const admission::Admission&) const { return false; }

boost::asio::awaitable<waterfall::LadderResult> CaptureHooks::checkpoint_winner(const admission::Admission&,
                                                                               rt::Instant,
                                                                               settlement::AttemptGuard&,
                                                                               waterfall::LadderResult outcome) const {
    co_return outcome;
}

void CaptureHooks::observe_winner(const admission::Admission&, const settlement::observation::Observation&,
                                  waterfall::LadderResult&, bool) const {}

http::Response CaptureHooks::capture_response(http::Response response, std::string_view, rt::Instant) const {
    return response;
}

std::shared_ptr<const CaptureHooks> pass_through() {
    // One instance serves all callers; it has no state, and the language makes its first
    // initialization thread-safe.
    static const auto hooks = std::make_shared<const CaptureHooks>();
    return hooks;
}

}  // namespace qvn::capture_hooks
