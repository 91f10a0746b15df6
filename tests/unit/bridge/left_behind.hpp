// A caller that leaves its bridge call behind, and what the call's orphan action is handed.
#pragma once

#include "bridge/bridge.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane.hpp"
#include "support/gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qvn::left_behind {

// What the orphan action was handed, as text (an error as "error <code>").
class Orphans {
public:
    bridge::Orphan action() {
        return [this](bridge::Answer answer) {
            std::lock_guard lock(mutex_);
            texts_.push_back(answer ? *answer : "error " + answer.error().code);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Runs `call` on a runtime of its own until the host holds its first call (behind a gate the test
// opens), then leaves it: cancelled while the host runs it, `while_held` looking on before the
// gate opens; or, with `answered_first`, once the host answered all `calls` and the bridge is idle
// again, the runtime destroyed before it resumes the caller.
template <class Answer>
void leave(bridge::Bridge& bridge, test::FakeControlPlane& plane, test::Gate& gate,
           boost::asio::awaitable<Answer> call, std::size_t calls, bool answered_first, const Orphans& orphans,
           const std::function<void()>& while_held = {}) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, std::move(call), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    ASSERT_TRUE(plane.wait_for_call(1).has_value());
    if (answered_first) {
        gate.release();
        ASSERT_TRUE(plane.wait_for_finished(calls));
        // The thread sends the answer after it returned the permit: only once it is idle again
        // has the answer surely reached the caller's side.
        ASSERT_TRUE(test::eventually([&] { return bridge.permits_available() == 1u && bridge.idle_threads() == 1u; }));
        return;
    }
    cancel.emit(asio::cancellation_type::all);
    io.poll();
    if (while_held) while_held();
    EXPECT_TRUE(orphans.texts().empty()) << "nothing before the host answers";
}

}  // namespace qvn::left_behind
