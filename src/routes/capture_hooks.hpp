// What the text routes hand to request capture and take back from it. Capture sits above the
// routes and supplies its own hooks; until it does, every hook passes its input through.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "admission/observation.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"
#include "rt/time.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::capture_hooks {

inline constexpr std::string_view kSessionIdHeader = "x-session-id";
inline constexpr std::size_t kSessionIdMaxBytes = 512;

// The x-session-id header when it occurs once and its value is 1 to 512 bytes of visible ASCII
// without spaces; borrowed from the headers. The one reader of the header: capture reads it
// through this too.
std::optional<std::string_view> session_id(const http::Headers& headers);

class CaptureHooks {
public:
    virtual ~CaptureHooks() = default;

    // Whether the request's capture entry asked for log-probabilities that its route may
    // inject. Asked only for an answer without output guarding.
    virtual bool wants_logprobs(const admission::Admission& admission) const;
    // Runs once after the attempt ladder, before the delivery is chosen: checkpoints the winner
    // (waiting at most until the request's deadline) and hands back the outcome to go on with.
    // A failed checkpoint settles the attempt through the guard and becomes a public error.
    virtual boost::asio::awaitable<waterfall::LadderResult> checkpoint_winner(const admission::Admission& admission,
                                                                              rt::Instant deadline,
                                                                              settlement::AttemptGuard& guard,
                                                                              waterfall::LadderResult outcome) const;
    // Hands the capture entry the winning attempt's observation and installs the observer of
    // its reasoning, tool calls and log-probabilities in the winner's relay. `messages_route`:
    // the request came through the Messages route.
    virtual void observe_winner(const admission::Admission& admission,
                                const settlement::observation::Observation& observation,
                                waterfall::LadderResult& outcome, bool messages_route) const;
    // Wraps an answer so that its body is recorded as it is delivered; the end of the body waits
    // for the capture's hand-over until `deadline` (the request's) at most.
    virtual http::Response capture_response(http::Response response, std::string_view request_id,
                                            rt::Instant deadline) const;
};

// The hooks of a server without capture.
std::shared_ptr<const CaptureHooks> pass_through();

}  // namespace qvn::capture_hooks
