#pragma once

// Time as the engine reads it: monotonic seconds for schedules and simulated instruments.
// Instruments take the reading as an argument, so tests can drive them through hours of
// simulated time without sleeping.

#include <chrono>
#include <functional>

namespace tolvane {

// Seconds on the monotonic clock, as a floating-point number.
inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since the Unix epoch on the wall clock, for time stamps only.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A source of monotonic seconds; the real clock unless a test supplies its own.
using MonotonicClock = std::function<double()>;

}  // namespace tolvane
