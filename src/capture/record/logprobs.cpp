/*
 * Decides whether a record keeps its provider logprobs, judging by how the response ended. The
 * response must be in place before align_with_response runs, because a missing one counts as
 * unclean. The figure returned is the size the dropped logprobs were counted at, or 0 when nothing
 * was dropped.
 */
#include "capture/record/logprobs.hpp"

#include "base/saturating.hpp"
#include "capture/record/record.hpp"

#include <variant>

namespace qvn::capture::logprobs {
namespace {

bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// An object that reports an error: a non-null "error", or a failed or error event type.
bool reports_error(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return false;
    // An "error" member that is null counts as no error.
    if (const auto* error = object->if_contains("error"); error && !error->is_null()) return true;
    if (const auto* type = object->if_contains("type"); type && type->is_string()) {
        const auto& text = type->get_string();
        if (text == "response.failed" || text == "error") return true;
    }
    return false;
}

bool clean(const std::optional<record::Response>& response) {
    // Without a response there is no success to rely on.
    if (!response) return false;
    return std::visit(
        [](const auto& kind) -> bool {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, record::JsonResponse>) {
                return success_status(kind.status) && !reports_error(kind.body);
            } else if constexpr (std::is_same_v<T, record::SseResponse>) {
                if (!success_status(kind.status) || kind.truncated || kind.client_disconnected) return false;
                // One frame that reports an error spoils the whole stream, even under a success
                // status.
                for (const auto& frame : kind.frames)
                    if (reports_error(frame)) return false;
                return true;
            } else {
                // Takes every other kind of response, with no body check; a new kind must have
                // these three fields to compile.
                return success_status(kind.status) && !kind.truncated && !kind.client_disconnected;
            }
        },
        response->kind);
}

}  // namespace

std::uint64_t align_with_response(record::Record& record, bool keep) {
    if (keep || clean(record.response) || !record.provider_logprobs) return 0;
    // Worked out before the reset, which destroys retained_bytes.
    const std::uint64_t released = saturating::add(record.provider_logprobs->retained_bytes, kCapturedOverhead);
    record.provider_logprobs.reset();
    return released;
}

}  // namespace qvn::capture::logprobs
