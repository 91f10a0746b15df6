// The diagnostic line of a control-plane call that failed without a public error (the method
// raised something else, or is missing): the client is told to ask the operator for the logs, so
// the logs name the method and the exception's type (never its message, which may hold user
// data), at most once a second per method so that a failing host cannot flood standard error.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qvn::bridge {

inline constexpr std::string_view kFailedCallEvent = "control_plane_call_failed";
// The `problem` of the line: the method does not exist, or it raised.
inline constexpr std::string_view kMethodMissing = "missing";
inline constexpr std::string_view kMethodRaised = "raised";

class FailedCallLines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);

    // Writes {"event","method","problem","exception","held_back"} unless a line for `method` was
    // written less than kInterval before `now`; such a failure is only counted, and the next line
    // written for `method` gives that count as "held_back".
    void report(std::string_view method, std::string_view problem, std::string_view exception,
                Clock::time_point now) noexcept;

private:
    struct Written {
        Clock::time_point at;
        std::uint64_t held_back = 0;
    };
    std::mutex lock_;
    // Method names are the program's fixed texts, so the map stays as small as their list.
    std::map<std::string, Written, std::less<>> methods_;
};

// The process's lines, shared by every bridge (the rate is the operator's, not one server's).
void report_failed_call(std::string_view method, std::string_view problem, std::string_view exception) noexcept;

}  // namespace qvn::bridge
