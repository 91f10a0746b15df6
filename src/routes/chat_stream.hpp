// The Chat Completions stream task: spawned once the answer's 200 head is out, it reads the rest
// of the committed attempt, passes each event through the streamed output guardrail, encodes the
// chunks and sends them; at the terminal it seals a due reasoning carrier and settles before the
// final chunks leave. It owns everything of the request from then on.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "replay/replay.hpp"
#include "routes/stream_delivery.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "waterfall/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn::route_chat::chat_stream {

// Moved into the task at spawn; released, when the task ends, in the reverse of this order: the
// committed attempt first (closing its transport), then the lease, the guard, the permit, the
// handler's sender, the admission and the served headers.
struct StreamInputs {
    std::vector<std::pair<std::string, std::string>> served_sorted;  // stored with the replay record
    admission::Admission admission;
    respond::BodySender sender;
    rt::Permit permit;
    settlement::AttemptGuard guard;
    std::optional<replay::OwnerLease> lease;
    std::unique_ptr<waterfall::CommittedAttempt> committed;
    std::string request_id;
    std::string model;
    rt::Instant deadline{};
    rt::Duration idle_timeout{};
    std::int64_t created = 0;
    bool include_usage = false;
    bool guarded = false;  // the streamed output guardrail holds text back

    StreamInputs(settlement::AttemptGuard guard, respond::BodySender sender)
        : sender(std::move(sender)), guard(std::move(guard)) {}
};

// The task. Nothing awaits it: it ends by itself, after exactly one ending.
boost::asio::awaitable<void> stream_response(std::unique_ptr<StreamInputs> inputs);

}  // namespace qvn::route_chat::chat_stream
