// A gate a test opens from any thread: fakes hold an answer at it until the test lets it go.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvn::test {

// Closed until released (from any thread); then every waiter, and every later one, passes.
class Gate {
public:
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    // Whether the gate opened within the bound; a waiter that must also see a stop polls with it.
    bool wait_for(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return open_; });
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace qvn::test
