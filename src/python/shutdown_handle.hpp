// The Python ShutdownHandle: both ends of one stop channel, each in a mutex-guarded slot.
#pragma once
#include "server/shutdown_channel.hpp"

#include <memory>
#include <mutex>

namespace qvn::python {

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
