// The Python ShutdownHandle: both ends of one stop channel, each in a mutex-guarded slot.
#pragma once
#include "server/shutdown_channel.hpp"

#include <memory>
#include <mutex>
#include <string_view>

namespace qvn::python {

// Why a ShutdownHandle made with `ShutdownHandle.__new__` is refused.
inline constexpr std::string_view kMadeByShutdownHandle = "handles are made by shutdown_handle()";

class ShutdownHandle {
public:
    ShutdownHandle();
    void request_shutdown();
    // serve takes the receiving end once; a handle given to a second serve has none left.
    std::unique_ptr<server::ShutdownChannel::Receiver> take_receiver();

private:
    std::mutex sender_mutex_;
    std::shared_ptr<server::ShutdownChannel> channel_;
    std::mutex receiver_mutex_;
    std::unique_ptr<server::ShutdownChannel::Receiver> receiver_;
};

}  // namespace qvn::python
