// Standard-error diagnostic lines: "qvn-gateway-native: " + one compact JSON object whose
// first key is "event", written with one write(2) under the process's standard-error lock.
#pragma once
#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace qvn::diag {

inline constexpr std::string_view kPrefix = "qvn-gateway-native: ";

// Starts an object whose first key is "event".
boost::json::object event(std::string_view name);

// Writes one line; a failed write is dropped and the caller carries on.
void write(const boost::json::object& line);

// Writes one plain sentence line (the shutdown sentence is the only one).
void write_plain(std::string_view sentence);

// Tests route lines through a function instead of standard error; an empty function restores it.
void set_sink_for_tests(std::function<void(std::string_view line)> sink);

}  // namespace qvn::diag
