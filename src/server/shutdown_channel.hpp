// The stop channel of one ShutdownHandle: a watched boolean with a change counter and a
// count of receiving ends. request() is safe from any thread and never blocks on the server.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qvn::server {

class ShutdownChannel {
public:
    // Sets the value to true and wakes every waiter, provided a receiving end exists.
    void request();
    bool value() const;
    std::uint64_t version() const;

    // A receiving end: while one is alive, request() takes effect.
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<ShutdownChannel> channel);
        Receiver(const Receiver& other);
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();
        bool requested() const { return channel_->value(); }
        // Calls fn once, at once when the value is already true, else on the change.
        void on_requested(std::function<void()> fn) const;
        const std::shared_ptr<ShutdownChannel>& channel() const { return channel_; }

    private:
        std::shared_ptr<ShutdownChannel> channel_;
    };

private:
    mutable std::mutex mutex_;
    bool value_ = false;
    std::uint64_t version_ = 0;
    std::size_t receivers_ = 0;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace qvn::server
