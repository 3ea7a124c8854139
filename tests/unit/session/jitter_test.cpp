// jitter: the factor's bounds and the spread of randomised durations.
#include <gtest/gtest.h>

#include "session/jitter.h"

namespace halvik::session {
namespace {

TEST(Jitter, FactorFromBits) {
  struct Case {
    uint64_t bits;
    double factor;
  } cases[] = {
      {0, 0.6},
      {uint64_t{1} << 63, 1.0},
      {uint64_t{1} << 62, 0.8},
      {uint64_t{3} << 62, 1.2},
      {0x7FF, 0.6},  // the low 11 bits are not used
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(jitterFactor(c.bits), c.factor) << c.bits;
  EXPECT_LT(jitterFactor(~uint64_t{0}), 1.4);
  EXPECT_GT(jitterFactor(~uint64_t{0}), 1.4 - 1e-12);
}

TEST(Jitter, StaysWithinBoundsAndSpreads) {
  using namespace std::chrono_literals;
  const base::Duration d = 500ms;
  base::Duration lo = d * 2, hi{0};
  for (int i = 0; i < 5000; ++i) {
    base::Duration j = jitter(d);
    ASSERT_GE(j, d * 6 / 10);
    ASSERT_LT(j, d * 14 / 10);
    lo = std::min(lo, j);
    hi = std::max(hi, j);
  }
  EXPECT_LT(lo, d * 65 / 100);
  EXPECT_GT(hi, d * 135 / 100);
  EXPECT_EQ(jitter(base::Duration{0}), base::Duration{0});
}

}  // namespace
}  // namespace halvik::session
