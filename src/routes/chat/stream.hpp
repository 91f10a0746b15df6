// The Chat Completions stream task: spawned once the answer's 200 head is out, it reads the rest
// of the committed attempt, passes each event through the streamed output guardrail, encodes the
// chunks and sends them; at the terminal it seals a due reasoning carrier and settles before the
// final chunks leave. It owns everything of the request from then on.
#pragma once
#include "routes/stream_task.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qvn::route_chat::chat_stream {

// The Chat task's inputs: the shared ones.
using StreamInputs = text_route::StreamInputs;

// The task. Nothing awaits it: it ends by itself, after exactly one ending.
boost::asio::awaitable<void> stream_response(std::unique_ptr<StreamInputs> inputs);

}  // namespace qvn::route_chat::chat_stream
