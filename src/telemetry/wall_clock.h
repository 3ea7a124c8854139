// Wall-clock readings of the collector: event times, segment names and the install
// identifier's age are calendar times, not durations.
#pragma once

#include <chrono>
#include <cstdint>

namespace halvik::telemetry {

inline int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace halvik::telemetry
