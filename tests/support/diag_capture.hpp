// Captures the diagnostic lines written while it lives (tests only).
#pragma once
#include "json/diag.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::test {

// Puts its own sink in place of the diagnostics' one and clears it when destroyed, so a second
// capture alive at the same time would take the lines from the first.
struct DiagCapture {
    std::vector<std::string> lines;
    DiagCapture() {
        diag::set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~DiagCapture() { diag::set_sink_for_tests({}); }
    // The sink holds `this`, and a copy's destructor would clear it early.
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;
    bool has(std::string_view fragment) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
};

}  // namespace qvn::test
