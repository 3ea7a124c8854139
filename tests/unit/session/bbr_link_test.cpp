// The bbr controller on a simulated path: what it achieves, not how it computes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "bbr_link.h"
#include "session/bbr.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using bbrtest::LinkConfig;
using bbrtest::LinkSim;

double secs(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Runs until startup ends; returns the round at which it did, or 0 if it did not within limit.
uint64_t untilStartupEnds(LinkSim& s, base::Duration limit) {
  for (base::Duration t{0}; t < limit; t += 1ms) {
    s.run(1ms);
    if (s.cc.state() != bbr::kStartup) return s.cc.round();
  }
  return 0;
}

TEST(BbrLink, FillsTheBottleneckWithABoundedQueue) {
  struct Case {
    const char* name;
    LinkConfig link;
  } cases[] = {
      {"10 Mbit/s, 40 ms, two bdp of buffer", {.rate = 1.25e6, .rtt = 40ms, .queueBytes = 100'000}},
      {"100 Mbit/s, 20 ms, two bdp", {.rate = 12.5e6, .rtt = 20ms, .queueBytes = 500'000}},
      {"2 Mbit/s, 100 ms, four bdp", {.rate = 250e3, .rtt = 100ms, .queueBytes = 100'000}},
  };
  for (const Case& c : cases) {
    LinkSim s(c.link);
    uint64_t exitRound = untilStartupEnds(s, 3s);
    ASSERT_NE(exitRound, 0u) << c.name;
    EXPECT_LE(exitRound, 14u) << c.name;
    s.run(2s);  // settle into bandwidth probing
    ASSERT_EQ(s.cc.state(), bbr::kProbeBW) << c.name;
    s.resetStats();
    s.run(3s);
    double rate = c.link.rate;
    EXPECT_NEAR(s.cc.btlBw(), rate, 0.05 * rate) << c.name;
    EXPECT_NEAR(s.cc.deliveryRate(), rate, 0.05 * rate) << c.name;
    EXPECT_GE(s.stats.goodput(s.now), 0.92 * rate) << c.name;
    EXPECT_LE(s.stats.goodput(s.now), 1.0 * rate) << c.name;
    // A window of two bdp keeps at most about one bdp queued; on average far less.
    EXPECT_LE(secs(s.stats.maxQueueDelay), 1.2 * secs(c.link.rtt)) << c.name;
    EXPECT_LE(s.stats.meanQueueDelay(), 0.5 * secs(c.link.rtt)) << c.name;
    EXPECT_LT(s.stats.lossShare(), 0.01) << c.name;
    double serialisation = static_cast<double>(c.link.packet) / rate;
    EXPECT_NEAR(secs(s.cc.baseRTT()), secs(c.link.rtt) + serialisation, 0.001) << c.name;
    EXPECT_FALSE(s.cc.policedInForce()) << c.name;
    std::printf("%s: exit round %llu, btlBw/rate %.3f, goodput/rate %.3f, queue mean %.1f ms max %.1f ms, loss %.4f\n",
                c.name, static_cast<unsigned long long>(exitRound), s.cc.btlBw() / rate,
                s.stats.goodput(s.now) / rate, 1e3 * s.stats.meanQueueDelay(),
                1e3 * secs(s.stats.maxQueueDelay), s.stats.lossShare());
  }
}

TEST(BbrLink, ShallowBufferEndsStartupByLossAtTheLinkRate) {
  // Startup's overshoot overflows a buffer of one bdp: two heavy-loss rounds end it, and the
  // rate measured meanwhile (the link's) is held as the policed rate.
  LinkSim s({.rate = 1.25e6, .rtt = 40ms, .queueBytes = 50'000});
  ASSERT_NE(untilStartupEnds(s, 2s), 0u);
  ASSERT_TRUE(s.cc.policedInForce());
  EXPECT_NEAR(s.cc.policedBw(), 1.25e6, 0.05 * 1.25e6);
  s.run(200ms);  // the overshoot's losses are still being reported
  s.resetStats();
  s.run(1s);
  EXPECT_LT(s.stats.lossShare(), 0.001);  // paced at the link's rate, the queue no longer grows
  EXPECT_GE(s.stats.goodput(s.now), 0.97 * 1.25e6);
  // The hold paces without the drain gain; drain completes once it ends.
  s.run(5s);
  EXPECT_FALSE(s.cc.policedInForce());
  EXPECT_EQ(s.cc.state(), bbr::kProbeBW);
  s.resetStats();
  s.run(2s);
  EXPECT_LE(s.stats.meanQueueDelay(), 0.5 * 0.040);
  EXPECT_GE(s.stats.goodput(s.now), 0.92 * 1.25e6);
}

TEST(BbrLink, ProbesAboveAndBelowOncePerCycle) {
  LinkSim s({.rate = 1.25e6, .rtt = 40ms, .queueBytes = 100'000});
  s.run(3s);
  ASSERT_EQ(s.cc.state(), bbr::kProbeBW);
  int up = 0, down = 0;
  double last = s.cc.pacingGain();
  for (int i = 0; i < 3200; i++) {  // 3.2 s: ten cycles of eight 40 ms phases
    s.run(1ms);
    double g = s.cc.pacingGain();
    if (g != last) {
      up += g == 1.25;
      down += g == 0.75;
      last = g;
    }
  }
  EXPECT_NEAR(up, 10, 1);
  EXPECT_NEAR(down, 10, 1);
}

TEST(BbrLink, RandomLossDoesNotLowerTheRate) {
  for (double loss : {0.01, 0.03}) {
    LinkSim s({.rate = 1.25e6, .rtt = 40ms, .queueBytes = 100'000, .randomLoss = loss});
    s.run(3s);
    s.resetStats();
    s.run(3s);
    EXPECT_GE(s.stats.goodput(s.now), 0.9 * (1 - loss) * 1.25e6) << loss;
    EXPECT_FALSE(s.cc.policedInForce()) << loss;
  }
}

TEST(BbrLink, FindsAPolicerAtItsRate) {
  struct Case {
    const char* name;
    LinkConfig link;
  } cases[] = {
      {"1 MB/s policer on a 5 MB/s link",
       {.rate = 5e6, .rtt = 40ms, .queueBytes = 400'000, .policeRate = 1e6, .policeBurst = 12'000}},
      {"250 kB/s policer on a 2.5 MB/s link, 80 ms",
       {.rate = 2.5e6, .rtt = 80ms, .queueBytes = 400'000, .policeRate = 250e3,
        .policeBurst = 6'000}},
  };
  for (const Case& c : cases) {
    LinkSim s(c.link);
    s.run(4s);
    double police = c.link.policeRate;
    ASSERT_TRUE(s.cc.policedInForce()) << c.name;
    EXPECT_NEAR(s.cc.policedBw(), police, 0.15 * police) << c.name;
    s.resetStats();
    s.run(4s);
    EXPECT_NEAR(s.stats.goodput(s.now), police, 0.15 * police) << c.name;
    EXPECT_LT(s.stats.lossShare(), 0.05) << c.name;
    std::printf("%s: policed/rate %.3f, goodput/rate %.3f, loss %.4f\n", c.name,
                s.cc.policedBw() / police, s.stats.goodput(s.now) / police, s.stats.lossShare());
  }
}

TEST(BbrLink, ApplicationLimitedPeriodKeepsTheEstimate) {
  LinkSim s({.rate = 1.25e6, .rtt = 40ms, .queueBytes = 100'000});
  s.run(3s);
  double before = s.cc.btlBw();
  ASSERT_NEAR(before, 1.25e6, 0.05 * 1.25e6);
  s.run(2s, 200e3);  // 50 rounds offering a sixth of the link
  EXPECT_GE(s.cc.btlBw(), 0.95 * before);
  s.resetStats();
  s.run(400ms);  // bulk again: the full rate at once, without a new startup
  EXPECT_GE(s.stats.goodput(s.now), 0.85 * 1.25e6);
}

}  // namespace
}  // namespace halvik::session
