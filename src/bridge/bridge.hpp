// The bridge to the control plane: N named native threads run control-plane methods while
// request tasks await one-shot replies, so runtime threads never wait on the host.
#pragma once
#include "failures/errors.hpp"
#include "rt/oneshot.hpp"
#include "rt/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvn::bridge {

using Answer = std::expected<std::string, errors::PublicError>;

// Called on each bridge thread as it exits, with the argument "{}".
inline constexpr std::string_view kCloseThreadResourcesMethod = "close_thread_resources";

// The seam to the host: implemented over Python in src/python, by fakes in the tests.
// invoke runs on a bridge thread; thread_started and thread_exiting run once per thread.
class ControlPlane {
public:
    virtual ~ControlPlane() = default;
    virtual void thread_started() {}
    // `method` is valid for the duration of the call (the job owns the text).
    virtual Answer invoke(std::string_view method, std::string argument) = 0;
    // Called once as each bridge thread exits (the host's kCloseThreadResourcesMethod).
    virtual void thread_exiting() {}
};

// 500 "internal_error" of type "api_error": the transport's own failure answer.
errors::PublicError internal_bridge_error();

struct Job {
    std::string argument;
    // Owned: a bridge thread reads it after the caller may have let its own text go.
    std::string method;
    rt::Permit permit;
    rt::oneshot::Sender<Answer> reply;
};

class Bridge {
public:
    // Starts N = max(threads, 1) threads named "gateway-bridge-<i>"; the error names the
    // index that could not be started (earlier threads then exit on their own).
    static std::expected<std::shared_ptr<Bridge>, std::string> make(std::shared_ptr<ControlPlane> control_plane,
                                                                     std::size_t threads);
    // Closes the queue (queued jobs still run) and joins the threads in index order.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Any number of concurrent callers; a caller that stops waiting after its job was queued
    // leaves the job to run, holding its permit until done. The call owns both texts: an
    // awaitable spawned with temporaries stays valid.
    boost::asio::awaitable<Answer> call(std::string method, std::string argument);

    std::size_t thread_count() const { return thread_count_; }
    const std::shared_ptr<rt::Semaphore>& permits() const { return permits_; }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;
        bool closed = false;
        std::mutex receiver;  // one thread at a time waits on the queue
    };

    Bridge() = default;
    static void worker_loop(std::shared_ptr<Queue> queue, std::shared_ptr<ControlPlane> control_plane);
    bool push(Job&& job);
    void close_queue();

    std::shared_ptr<rt::Semaphore> permits_;
    std::shared_ptr<Queue> queue_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;
    std::size_t thread_count_ = 0;
};

}  // namespace qvn::bridge
