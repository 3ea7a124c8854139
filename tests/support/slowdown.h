// How much slower this build runs threaded code than a release build: time limits that stand
// for "much sooner than the fault would take" scale by it.
#pragma once

#include "support/sanitizers.h"

namespace halvik::testing {

#if defined(HALVIK_TSAN)
inline constexpr int kSlowdown = 4;
#elif defined(HALVIK_ASAN)
inline constexpr int kSlowdown = 2;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace halvik::testing
