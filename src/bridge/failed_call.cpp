/*
 * Decides under a mutex whether a method's failure gets a diagnostic line or only raises that
 * method's count, then builds and writes the line once the mutex is released.
 */
#include "bridge/failed_call.hpp"

#include "json/diag.hpp"

namespace qvn::bridge {

void FailedCallLines::report(std::string_view method, std::string_view problem, std::string_view exception,
                             Clock::time_point now) noexcept {
    try {
        std::uint64_t held_back = 0;
        {
            std::lock_guard guard(lock_);
            auto found = methods_.find(method);
            if (found == methods_.end()) {
                methods_.emplace(std::string(method), Written{now, 0});
            } else if (now - found->second.at < kInterval) {
                // The stored time stays that of the last written line, so steady failures still
                // get through: failures at 0, 0.4 and 0.9 s write one line, and one at 1.2 s
                // writes the next with held_back 2.
                ++found->second.held_back;
                return;
            } else {
                held_back = found->second.held_back;
                found->second = Written{now, 0};
            }
        }
        auto line = diag::event(kFailedCallEvent);
        line["method"] = method;
        line["problem"] = problem;
        line["exception"] = exception;
        line["held_back"] = held_back;
        diag::write(line);
    } catch (...) {
        // The call's answer stands; only its line is lost.
    }
}

void report_failed_call(std::string_view method, std::string_view problem, std::string_view exception) noexcept {
    // Never destroyed: a bridge thread may still report while the process exits.
    static FailedCallLines* const lines = new FailedCallLines;
    lines->report(method, problem, exception, FailedCallLines::Clock::now());
}

}  // namespace qvn::bridge
