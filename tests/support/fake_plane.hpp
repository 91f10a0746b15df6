// The scripted control plane behind a real bridge, with a runtime to drive calls on and an
// in-flight counter for what guards deliver in the background: the one harness the tests of
// the layers that call the control plane share. Bridge threads and runtime sizes are set per
// test; replies held back with `hold` are let go before the bridge joins its threads, also
// when a test ends early.
#pragma once
#include "bridge/bridge.hpp"
#include "rt/runtime.hpp"
#include "rt/tracked.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane.hpp"
#include "support/gate.hpp"

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::test {

// How many threads each part of a plane runs. The defaults are the settlement tests': two
// bridge threads, so that a delivery and the call it races can run at once.
struct PlaneShape {
    std::size_t bridge_threads = 2;
    std::size_t workers = 2;
    std::size_t blocking_threads = 1;  // 0: the blocking pool's default size
};

// One bridge thread and one runtime worker (with the blocking pool's default size): calls reach
// the control plane one at a time, in the order they are made.
inline constexpr PlaneShape kOneThreadPlane{1, 1, 0};

struct Plane {
    using Reply = FakeControlPlane::Reply;

    std::shared_ptr<FakeControlPlane> control = std::make_shared<FakeControlPlane>();
    std::shared_ptr<bridge::Bridge> bridge;
    std::shared_ptr<rt::TaskCounter> in_flight = std::make_shared<rt::TaskCounter>();
    rt::Runtime runtime;
    std::vector<std::shared_ptr<Gate>> holds;

    explicit Plane(PlaneShape shape = {})
        : bridge(*bridge::Bridge::make(control, shape.bridge_threads)),
          runtime(shape.workers, shape.blocking_threads) {}
    ~Plane() {
        for (auto& held : holds) held->release();
        // Calls still running and their orphans refer to the runtime: they end while it lives.
        if (bridge) bridge->shutdown();  // a test may have let the bridge go already
    }
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;

    // A gate to hold replies at, released at the latest when the plane goes.
    std::shared_ptr<Gate> hold() { return holds.emplace_back(std::make_shared<Gate>()); }

    // Scripts `method`: calls take the replies in order, the last one repeats.
    Plane& reply(std::string_view method, Reply r) {
        control->script(std::string(method), std::move(r));
        return *this;
    }
    Plane& reply(std::string_view method, std::string text) { return reply(method, Reply::text(std::move(text))); }

    struct Sent {
        std::string method;
        std::string argument;
        friend bool operator==(const Sent&, const Sent&) = default;
    };
    std::vector<Sent> sent() const {
        std::vector<Sent> out;
        for (const auto& call : control->calls()) out.push_back({call.method, call.argument});
        return out;
    }
    // The arguments of the calls, in order, for a test that expects only `method` to be called:
    // a call of another method stands as "?" and its name.
    std::vector<std::string> arguments(std::string_view method) const {
        std::vector<std::string> out;
        for (const auto& call : control->calls()) out.push_back(call.method == method ? call.argument : "?" + call.method);
        return out;
    }
    // Waits until no background delivery runs (every one started was counted first).
    bool settled() const {
        return eventually([&] { return in_flight->value() == 0; });
    }
};

inline void PrintTo(const Plane::Sent& sent, std::ostream* os) { *os << sent.method << " " << sent.argument; }

}  // namespace qvn::test
