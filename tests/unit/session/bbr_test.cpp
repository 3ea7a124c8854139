#include "session/bbr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bbr_rounds.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using bbrtest::Round;
using bbrtest::RoundDriver;

TEST(Bbr, NewControllerWindowAndPacing) {
  struct Case {
    int64_t maxPacket;
    int64_t window;
    double pacing;  // with the initial smoothed RTT of 333 ms
  } cases[] = {
      {1200, 38'400, 332'684.68},
      {1500, 48'000, 32 * 1500 * 2.885 / 0.333},
      {9000, 48'000, 32 * 1500 * 2.885 / 0.333},  // the unit is capped at 1500
      {500, 16'000, 32 * 500 * 2.885 / 0.333},
  };
  for (const Case& c : cases) {
    rttStats rtt;
    bbr cc(c.maxPacket, rtt);
    EXPECT_EQ(cc.window(), c.window) << c.maxPacket;
    EXPECT_NEAR(cc.pacingRate(), c.pacing, 0.01) << c.maxPacket;
    EXPECT_EQ(cc.deliveryRate(), 0) << c.maxPacket;
    EXPECT_EQ(cc.baseRTT(), Duration{0}) << c.maxPacket;
    EXPECT_EQ(cc.state(), bbr::kStartup);
  }
}

TEST(Bbr, WindowPacingAndDeliveryRateThroughTheStates) {
  RoundDriver d;
  d.run(Round{});  // 50,000 bytes in 50 ms: 1e6 bytes/s
  EXPECT_EQ(d.cc.state(), bbr::kStartup);
  EXPECT_EQ(d.cc.btlBw(), 1e6);
  EXPECT_EQ(d.cc.baseRTT(), 50ms);
  EXPECT_EQ(d.cc.window(), 144'250 + 3'600);  // bdp 50,000 x 2.885 + 3 mss
  EXPECT_NEAR(d.cc.pacingRate(), 2.885e6, 1e-3);
  EXPECT_EQ(d.cc.deliveryRate(), 0);  // no estimate is offered during startup

  d.run(Round{}, 2);
  EXPECT_EQ(d.cc.state(), bbr::kStartup);
  d.run(Round{.inFlightAfter = 50'001});  // third round without growth; more than a bdp in flight
  ASSERT_EQ(d.cc.state(), bbr::kDrain);
  EXPECT_NEAR(d.cc.pacingRate(), 1e6 / 2.885, 1e-6);
  EXPECT_EQ(d.cc.deliveryRate(), 1e6);
  EXPECT_EQ(d.cc.window(), 144'250 + 3'600);

  d.run(Round{.inFlightAfter = 50'000});  // exactly one bdp left in flight ends the drain
  ASSERT_EQ(d.cc.state(), bbr::kProbeBW);
  EXPECT_EQ(d.cc.window(), 103'600);
  EXPECT_EQ(d.cc.pacingRate(), 1e6);

  // Each round lasts 51 ms, more than one minRTT, so each moves the cycle one phase on:
  // from phase 2 through 3..7, 0, 1 and back to 2.
  std::vector<double> seen;
  for (int i = 0; i < 8; i++) {
    d.run(Round{});
    seen.push_back(d.cc.pacingRate());
    EXPECT_EQ(d.cc.window(), 103'600);
  }
  EXPECT_EQ(seen, (std::vector<double>{1e6, 1e6, 1e6, 1e6, 1e6, 1.25e6, 0.75e6, 1e6}));
}

TEST(Bbr, CyclePhaseLastsMoreThanAMinRTT) {
  RoundDriver d;
  d.toProbing();
  // Rounds of exactly one minRTT: a phase that began at an acknowledgement is still running at
  // the next one, so every phase spans two rounds (the first moves on 51 ms after entry).
  std::vector<double> gains;
  for (int i = 0; i < 16; i++) {
    d.run(Round{.gap = 0ms});
    gains.push_back(d.cc.pacingGain());
  }
  EXPECT_EQ(gains, (std::vector<double>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.25, 1.25, 0.75, 0.75, 1, 1}));
}

TEST(Bbr, StartupPlateau) {
  struct Case {
    const char* name;
    std::vector<int> packetsPerRound;  // each round lasts 50 ms
    int leavesAt;                      // index of the round that ends startup, -1 for none
  } cases[] = {
      {"25% growth every round keeps startup", {10, 13, 17, 22, 28, 35, 44}, -1},
      {"three flat rounds after the first", {10, 10, 10, 10}, 3},
      {"growth just under 25% counts as flat", {100, 124, 124, 124}, 3},
      {"growth of 25% restarts the count", {100, 110, 120, 125, 125, 125, 125}, 6},
      {"lower rounds do not lower the bandwidth", {100, 60, 60, 60}, 3},
  };
  for (const Case& c : cases) {
    RoundDriver d;
    int left = -1;
    for (size_t i = 0; i < c.packetsPerRound.size(); i++) {
      d.run(Round{.sent = c.packetsPerRound[i]});
      if (left < 0 && d.cc.state() != bbr::kStartup) left = static_cast<int>(i);
    }
    EXPECT_EQ(left, c.leavesAt) << c.name;
  }
}

TEST(Bbr, AppLimitedRoundsDoNotEndStartup) {
  RoundDriver d;
  d.run(Round{.sent = 20});
  d.run(Round{.sent = 10, .appLimited = true}, 6);
  EXPECT_EQ(d.cc.state(), bbr::kStartup);
  EXPECT_DOUBLE_EQ(d.cc.btlBw(), 20'000 / 0.05);  // the lower application-limited samples were ignored
  d.run(Round{.sent = 20}, 3);
  EXPECT_EQ(d.cc.state(), bbr::kDrain);
}

TEST(Bbr, AppLimitedSamples) {
  struct Case {
    const char* name;
    bool appLimited;
    Duration rtt;         // the low-rate rounds' RTT (minRTT is 50 ms)
    int64_t inFlight;     // reported after each acknowledgement; bdp is 50,000
    double btlBwAfter;    // once the 1e6 sample has left the ten-round window
  } cases[] = {
      {"not application-limited: lower samples are taken", false, 50ms, 0, 20'000 / 0.05},
      {"application-limited: ignored", true, 50ms, 0, 1e6},
      {"application-limited, RTT inflated but little in flight", true, 80ms, 24'000, 1e6},
      {"application-limited, RTT just 1.5 x minRTT", true, 75ms, 25'000, 1e6},
      {"application-limited but visibly full: taken", true, 80ms, 25'000, 20'000 / 0.08},
  };
  for (const Case& c : cases) {
    RoundDriver d;
    d.toProbing();
    ASSERT_EQ(d.cc.btlBw(), 1e6);
    d.run(Round{.sent = 20, .rtt = c.rtt, .appLimited = c.appLimited, .inFlightAfter = c.inFlight},
          12);
    EXPECT_DOUBLE_EQ(d.cc.btlBw(), c.btlBwAfter) << c.name;
  }
}

TEST(Bbr, AppLimitedMarkEndsOnceItsBytesAreDelivered) {
  rttStats rtt;
  bbr cc(1200, rtt);
  base::Time t = base::Time{} + 1s;
  sentPacket a{.sent = t, .size = 1000};
  cc.onSent(a, 0, t);
  EXPECT_FALSE(a.appLimited);
  cc.onAppLimited(1000);  // limited until 1,000 bytes more than now are delivered

  sentPacket b{.sent = t, .size = 1000}, c{.sent = t, .size = 1000};
  cc.onSent(b, 1000, t);
  EXPECT_TRUE(b.appLimited);
  const sentPacket* first[] = {&a};
  rtt.update(10ms, Duration{0});
  cc.onAcked(first, 1000, rtt, t + 10ms);  // delivered 1,000: not yet beyond the mark
  cc.onSent(c, 1000, t + 10ms);
  EXPECT_TRUE(c.appLimited);

  const sentPacket* second[] = {&b};
  cc.onAcked(second, 1000, rtt, t + 20ms);  // delivered 2,000 > 1,000
  sentPacket e{.sent = t + 20ms, .size = 1000};
  cc.onSent(e, 1000, t + 20ms);
  EXPECT_FALSE(e.appLimited);

  // With nothing delivered and nothing in flight, the mark is 1 so that it still counts.
  rttStats rtt2;
  bbr fresh(1200, rtt2);
  fresh.onAppLimited(0);
  sentPacket f{.sent = t, .size = 1000};
  fresh.onSent(f, 0, t);
  EXPECT_TRUE(f.appLimited);
}

TEST(Bbr, SnapshotAtSendingRestartsFromIdle) {
  RoundDriver d;
  d.run(Round{.sent = 10});
  base::Time later = d.now + 5s;
  sentPacket busy{}, idle{};
  d.cc.onSent(busy, 1000, later);  // something in flight: the last acknowledgement's times
  EXPECT_EQ(busy.delivered, 10'000u);
  EXPECT_EQ(busy.deliveredTime, d.now - 1ms);
  EXPECT_EQ(busy.firstSent, d.now - 51ms);
  d.cc.onSent(idle, 0, later);  // nothing in flight: sending resumes now
  EXPECT_EQ(idle.deliveredTime, later);
  EXPECT_EQ(idle.firstSent, later);
}

TEST(Bbr, MinRTTExpiresToRecentMin) {
  struct Step {
    Duration at;      // since the start
    Duration sample;
    Duration minRTT;  // expected afterwards
  };
  const Step steps[] = {
      {0s, 50ms, 50ms},
      {1s, 80ms, 50ms},        // higher: kept
      {6s, 90ms, 50ms},        // recentMin is more than 5 s old: it restarts at 90 ms
      {10500ms, 100ms, 90ms},  // minRTT is over 10 s old: replaced by recentMin, though higher
      {12s, 95ms, 90ms},       // the replacement carries recentMin's time (6 s): not yet old
      {16500ms, 95ms, 95ms},   // over 10 s since 6 s: replaced by recentMin (now 95 ms)
      {17s, 60ms, 60ms},       // lower: taken at once
  };
  RoundDriver d;
  base::Time start = d.now;
  for (const Step& s : steps) {
    d.now = start + s.at;
    d.run(Round{.sent = 30, .rtt = s.sample, .gap = 0ms});
    EXPECT_EQ(d.cc.baseRTT(), s.minRTT) << "sample at " << s.at.count();
  }
}

TEST(Bbr, AcksWithoutPacketsOrSamplesChangeNothing) {
  rttStats rtt;
  bbr cc(1200, rtt);
  base::Time t = base::Time{} + 1s;
  cc.onAcked({}, 0, rtt, t);
  EXPECT_EQ(cc.round(), 0u);
  // An acknowledgement before any RTT sample counts the round but leaves minRTT unset.
  sentPacket p{.sent = t, .size = 1000};
  cc.onSent(p, 0, t);
  const sentPacket* ps[] = {&p};
  cc.onAcked(ps, 0, rtt, t + 10ms);
  EXPECT_EQ(cc.round(), 1u);
  EXPECT_EQ(cc.baseRTT(), Duration{0});
  // 100,000 bytes/s measured but no minRTT: the bdp falls back to 32 mss.
  EXPECT_EQ(cc.btlBw(), 100'000);
  // 38,400 x 2.885 comes out just below 110,784 in binary and truncates.
  EXPECT_EQ(cc.window(), 110'783 + 3'600);
}

}  // namespace
}  // namespace halvik::session
