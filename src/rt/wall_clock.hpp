// The wall clock: the one place the system reads it, and its readings as Unix time in the forms
// records, replies and the control plane carry. Deadlines and time-outs use rt::Clock instead.
#pragma once
#include <chrono>
#include <cstdint>

namespace qvn::wall_clock {

using Time = std::chrono::system_clock::time_point;

Time now();

// Whole seconds since the Unix epoch; 0 for a time before it.
std::int64_t unix_seconds(Time time = now());
// Nanoseconds since the Unix epoch; 0 for a time before it.
std::int64_t unix_nanos(Time time = now());
// Seconds since the Unix epoch with their fraction; 0.0 for a time before it.
double unix_time(Time time = now());

}  // namespace qvn::wall_clock
