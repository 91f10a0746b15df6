#include "routes/chat/stream.hpp"

#include "admission/settlement.hpp"
#include "encoders/encode/chat.hpp"
#include "routes/chat/encoder.hpp"
#include "routes/stream_end.hpp"

#include <utility>

namespace qvn::route_chat::chat_stream {
namespace {

namespace asio = boost::asio;
using text_route::StreamStep;

// The task's working state beside its inputs, and the Chat hooks of the loop.
class Stream final : public text_route::StreamLoop<Stream, encode::ChatSseEncoder> {
public:
    static constexpr text_route::StreamShape kShape{true, text_route::TerminalFrames::finished};

    explicit Stream(StreamInputs& in)
        : StreamLoop(in, [&in] {
              return chat_encoder(in.admission, in.created,
                                  text_route::reasoning_flags(in.admission, in.committed->depth));
          }) {}

    // Settled first, and only a settled failure reaches the client. A failure is no answer to
    // keep: a keyed stream gives its key up before the frames go out, so that the retry its
    // "retry the request" asks for is served afresh rather than replayed the same failure.
    asio::awaitable<void> fail(errors::Failure failure) {
        errors::Failure bounded = failure.boundary();
        auto frames = respond::failure_frames(encoder_, bounded);
        bool settled = co_await base_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_,
                                                   std::move(bounded), true);
        co_await replay::abandon_held(base_.lease);
        if (!settled) {
            log(respond::kExitSettlementUnavailable);
            co_return;
        }
        co_await finish(std::move(frames));
    }

    asio::awaitable<void> tell_stopping(errors::Failure failure) {
        auto frames = respond::failure_frames(encoder_, failure);
        co_await finish(std::move(frames));
    }

    void observe(const text_route::StreamTurn&) {}

    asio::awaitable<StreamStep> terminal(events::Event received, std::vector<events::Event> released) {
        const bool sealed = co_await seal_at_terminal(received);
        if (!sealed) co_return StreamStep::ended;
        const bool settled = co_await respond::settle_stream_end(tool_names_, received, usage_, base_.guard, false);
        co_return co_await deliver_settled(settled, std::move(released));
    }

    using StreamLoop::run;
};

}  // namespace

asio::awaitable<void> stream_response(std::unique_ptr<StreamInputs> inputs) {
    Stream stream(*inputs);
    co_await stream.run();
}

}  // namespace qvn::route_chat::chat_stream
