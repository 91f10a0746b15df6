/*
 * Checks the diagnostic lines written when a control-plane call fails: their exact text and how
 * often they appear. One test replays a timeline of failures against a single reporter and
 * compares the captured lines after each step, while the other reports one missing method. The
 * time is passed in as an argument, so neither test has to sleep.
 */
#include "bridge/failed_call.hpp"

#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace failed_call_test {

using namespace std::chrono_literals;
using Clock = bridge::FailedCallLines::Clock;

std::string line(std::string_view method, std::string_view problem, std::string_view exception, int held_back) {
    return std::string(diag::kPrefix) + R"({"event":"control_plane_call_failed","method":")" + std::string(method) +
           R"(","problem":")" + std::string(problem) + R"(","exception":")" + std::string(exception) +
           R"(","held_back":)" + std::to_string(held_back) + "}\n";
}

TEST(FailedCallLines, AtMostOneLineASecondPerMethodCountingTheLinesHeldBack) {
    struct Case {
        std::string_view method;
        Clock::duration at;
        std::string_view exception;
        std::string written;  // empty: held back
    };
    // The order of the rows matters, since they all go to one reporter. The line for count_tokens
    // at 0ms starts a second in which 10ms and 999ms are held back, the latter despite its
    // different exception; at exactly 1000ms a line is written again, with held_back 2. The
    // failure at 1500ms is counted in the line at 5000ms, after which the count restarts from 0.
    const std::vector<Case> cases = {
        {"count_tokens", 0ms, "KeyError", line("count_tokens", "raised", "KeyError", 0)},
        {"count_tokens", 10ms, "KeyError", ""},
        {"models", 20ms, "ValueError", line("models", "raised", "ValueError", 0)},  // its own second
        {"count_tokens", 999ms, "TypeError", ""},
        {"count_tokens", 1000ms, "KeyError", line("count_tokens", "raised", "KeyError", 2)},
        {"count_tokens", 1500ms, "KeyError", ""},
        {"count_tokens", 5000ms, "KeyError", line("count_tokens", "raised", "KeyError", 1)},
        {"count_tokens", 6001ms, "KeyError", line("count_tokens", "raised", "KeyError", 0)},
    };
    test::DiagCapture capture;
    bridge::FailedCallLines lines;
    const Clock::time_point start{};
    for (const auto& c : cases) {
        const std::size_t before = capture.lines.size();
        lines.report(c.method, bridge::kMethodRaised, c.exception, start + c.at);
        if (c.written.empty()) {
            EXPECT_EQ(capture.lines.size(), before) << c.method << " at " << c.at.count();
        } else {
            // ASSERT rather than EXPECT: back() below needs at least one captured line.
            ASSERT_EQ(capture.lines.size(), before + 1) << c.method << " at " << c.at.count();
            EXPECT_EQ(capture.lines.back(), c.written);
        }
    }
}

TEST(FailedCallLines, NamesAMissingMethod) {
    test::DiagCapture capture;
    bridge::FailedCallLines lines;
    lines.report("count_tokens", bridge::kMethodMissing, "AttributeError", Clock::time_point{});
    EXPECT_EQ(capture.lines, std::vector<std::string>{line("count_tokens", "missing", "AttributeError", 0)});
}

}  // namespace failed_call_test
}  // namespace qvn
