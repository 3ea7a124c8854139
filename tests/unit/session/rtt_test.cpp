#include "session/rtt.h"

#include <gtest/gtest.h>

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using base::Duration;

TEST(RttStats, InitialValuesAndPto) {
  rttStats r;
  EXPECT_EQ(r.smoothed, 333ms);
  EXPECT_EQ(r.rttvar, 166500us);
  EXPECT_FALSE(r.hasSample);
  EXPECT_EQ(r.pto(), 1024ms);  // 333 + 4 * 166.5 + 25
}

TEST(RttStats, Samples) {
  struct Step {
    Duration sample, ackDelay;
    Duration latest, smoothed, rttvar, min;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first sample sets everything and ignores the delay",
       {{100ms, 20ms, 100ms, 100ms, 50ms, 100ms}}},
      {"delay taken off when the sample allows it",
       // second: 120 - 20 = 100; rttvar (150 + 0) / 4 = 37.5; smoothed 100
       {{100ms, 0ms, 100ms, 100ms, 50ms, 100ms}, {120ms, 20ms, 120ms, 100ms, 37500us, 100ms}}},
      {"sample below min + delay keeps the delay in",
       // 110 < 100 + 20: no subtraction; rttvar (150 + 10) / 4 = 40; smoothed (700 + 110) / 8
       {{100ms, 0ms, 100ms, 100ms, 50ms, 100ms}, {110ms, 20ms, 110ms, 101250us, 40ms, 100ms}}},
      {"delay capped at 25 ms",
       // 200 - 25 = 175: rttvar (150 + 75) / 4 = 56.25; smoothed (700 + 175) / 8 = 109.375
       {{100ms, 0ms, 100ms, 100ms, 50ms, 100ms}, {200ms, 80ms, 200ms, 109375us, 56250us, 100ms}}},
      {"lower sample moves min",
       // rttvar (150 + 40) / 4 = 47.5; smoothed (700 + 60) / 8 = 95
       {{100ms, 0ms, 100ms, 100ms, 50ms, 100ms}, {60ms, 0ms, 60ms, 95ms, 47500us, 60ms}}},
  };
  for (const auto& c : cases) {
    rttStats r;
    for (const auto& s : c.steps) {
      r.update(s.sample, s.ackDelay);
      EXPECT_EQ(r.latest, s.latest) << c.name;
      EXPECT_EQ(r.smoothed, s.smoothed) << c.name;
      EXPECT_EQ(r.rttvar, s.rttvar) << c.name;
      EXPECT_EQ(r.min, s.min) << c.name;
    }
    EXPECT_TRUE(r.hasSample);
  }
}

TEST(RttStats, PtoHasOneMillisecondFloorOnVariation) {
  rttStats r;
  r.update(2ms, 0ms);  // rttvar 1 ms
  for (int i = 0; i < 40; ++i) r.update(2ms, 0ms);  // rttvar decays towards 0
  EXPECT_LT(4 * r.rttvar, 1ms);
  EXPECT_EQ(r.pto(), r.smoothed + 1ms + 25ms);
  r.init();
  EXPECT_EQ(r.pto(), 1024ms);
}

}  // namespace
}  // namespace halvik::session
