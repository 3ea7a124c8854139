// Time as the protocol code sees it: a monotonic clock, nanosecond durations, and the zero time
// point meaning "not set" (no deadline).
#pragma once

#include <chrono>
#include <cstdint>

namespace halvik::base {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline Time Now() { return Clock::now(); }
inline bool IsZero(Time t) { return t == Time{}; }

}  // namespace halvik::base
