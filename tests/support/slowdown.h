// How much slower this build runs threaded code than a release build: time limits that stand
// for "much sooner than the fault would take" scale by it.
#pragma once

namespace halvik::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 2;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace halvik::testing
