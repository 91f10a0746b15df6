// Pieces the tests of the attempt's own settlements share: a scripted control plane behind a
// real bridge, a request context and a real attempt guard bound to one attempt, and the
// settlements the control plane received, read back.
#pragma once
#include "admission/attempt_guard.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "unit/admission/settlement_support.hpp"
#include "waterfall/ladder/attempt_context.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::waterfall::testing {

using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;

inline constexpr std::string_view kRequestId = "req_1";
inline constexpr std::string_view kAttemptId = "att_1";

// What one "settle" told the control plane.
struct Settlement {
    std::string outcome;
    bool finalize = false;
    std::string failure;  // "class: message", or "null"
    std::string usage;    // compact JSON
    std::string tool_names;
    std::optional<std::uint64_t> tool_search_requests;
};

inline Settlement read_settlement(const std::string& argument) {
    auto parsed = json::parse(argument);
    EXPECT_TRUE(parsed.has_value()) << argument;
    if (!parsed || !parsed->is_object()) return {};
    const boost::json::object& o = parsed->get_object();
    Settlement s;
    s.outcome = std::string(o.at("outcome").as_string());
    s.finalize = o.at("finalize").as_bool();
    const auto& failure = o.at("failure");
    s.failure = failure.is_null() ? "null"
                                  : std::string(failure.at("failure_class").as_string()) + ": " +
                                        std::string(failure.at("safe_message").as_string());
    s.usage = encode::compact_json(o.at("usage"));
    s.tool_names = encode::compact_json(o.at("tool_names"));
    if (const auto* count = o.if_contains("tool_search_requests"))
        s.tool_search_requests = count->to_number<std::uint64_t>();
    return s;
}

// A control plane, a context naming it, and a guard bound to one attempt. The guard goes
// before the plane; one left armed is disarmed so that nothing is delivered behind the test.
struct Harness {
    test::Plane plane;
    AttemptContext context;
    std::optional<settlement::AttemptGuard> guard;

    explicit Harness(test::PlaneShape shape = {}) : plane(shape) {
        context.bridge = plane.bridge;
        context.request_id = std::string(kRequestId);
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, std::string(kRequestId),
                      rt::Clock::now());
        guard->rebind(std::string(kAttemptId));
    }
    ~Harness() {
        if (guard && guard->armed()) guard->disarm_finalized();
        guard.reset();
        plane.settled();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    Harness& accept_settlements() {
        plane.control->script("settle", Reply::text("{}"));
        return *this;
    }
    // Every try of every settlement fails: the guard gives up after its retries.
    Harness& refuse_settlements() {
        plane.control->script("settle", Reply::error(errors::PublicError::make(503, "busy", "Busy.", "api_error")));
        return *this;
    }

    std::vector<std::string> methods() const { return plane.control->methods(); }
    std::vector<std::string> arguments_of(std::string_view method) const {
        std::vector<std::string> out;
        for (const auto& sent : plane.sent())
            if (sent.method == method) out.push_back(sent.argument);
        return out;
    }
    std::vector<Settlement> settlements() const {
        std::vector<Settlement> out;
        for (const auto& argument : arguments_of("settle")) out.push_back(read_settlement(argument));
        return out;
    }
};

// The events as compact JSON lines, for comparing lists.
inline std::vector<std::string> views(const std::vector<events::Event>& list) {
    std::vector<std::string> out;
    for (const auto& event : list) out.push_back(encode::compact_json(events::simplified_event(event)));
    return out;
}

inline std::string describe(const errors::Failure& failure) {
    return std::string(errors::failure_class_name(failure.failure_class)) + ": " + failure.safe_message;
}

// The public error's facts in one line.
inline std::string describe(const errors::PublicError& e) {
    return std::to_string(e.status_code) + " " + e.code + " " + e.error_type + " " + e.message +
           " retry_after=" + (e.retry_after_seconds ? std::to_string(*e.retry_after_seconds) : "-") +
           " unbilled=" + (e.known_unbilled ? "1" : "0");
}

}  // namespace qvn::waterfall::testing
