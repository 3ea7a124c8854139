// The policer detector, driven round by round: measurement intervals complete at every fourth
// round (4, 8, 12, ...), and each round of the driver lasts 51 ms.
#include <gtest/gtest.h>

#include <vector>

#include "bbr_rounds.h"
#include "session/bbr.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using bbrtest::Round;
using bbrtest::RoundDriver;

constexpr double kRoundSeconds = 0.051;

// 45 packets delivered per round whatever the loss, so every interval measures the same rate.
constexpr Round kClean{.sent = 45};
constexpr Round kLoss21{.sent = 57, .lost = 12};  // 21 % of the bytes
constexpr Round kLoss10{.sent = 50, .lost = 5};
constexpr double kRate = 45'000 / kRoundSeconds;

// Brings the driver to bandwidth probing and to the end of round 8, so that the next four
// rounds form one whole interval.
void probingAtIntervalEnd(RoundDriver& d) {
  d.run(kClean, 8);
  ASSERT_EQ(d.cc.state(), bbr::kProbeBW);
  ASSERT_EQ(d.cc.round(), 8u);
}

// Runs whole intervals of r until the policed rate is in force; returns the round at which it
// came into force, or 0 if it did not within max intervals.
uint64_t intervalsUntilPoliced(RoundDriver& d, const Round& r, int max) {
  for (int i = 0; i < max; i++) {
    d.run(r, 4);
    if (d.cc.policedInForce()) return d.cc.round();
  }
  return 0;
}

TEST(BbrPolice, Confirmation) {
  struct Segment {
    Round round;
    int intervals;
  };
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    bool policed;
    double rate;  // the policed rate once confirmed
  } cases[] = {
      {"two lossy intervals at one rate", {{kLoss21, 2}}, true, kRate},
      {"a rate 20 % off is a new candidate",
       {{Round{.sent = 68, .lost = 14}, 1}, {kLoss21, 2}},  // 54,000 then 45,000 per round
       true, kRate},
      {"rates 10 % apart are averaged",
       {{Round{.sent = 62, .lost = 13}, 1}, {kLoss21, 1}},  // 49,000 then 45,000
       true, 47'000 / kRoundSeconds},
      {"10 % loss is not enough without a hold", {{kLoss10, 4}}, false, 0},
      {"application-limited intervals do not count",
       {{Round{.sent = 57, .lost = 12, .appLimited = true}, 4}}, false, 0},
      {"intervals under 40 packets of bytes do not count",
       {{Round{.sent = 11, .lost = 3}, 4}}, false, 0},  // 44,000 bytes < 48,000
      {"a clean interval between lossy ones",
       {{kLoss21, 1}, {kClean, 1}, {kLoss21, 1}}, true, kRate},
  };
  for (const Case& c : cases) {
    RoundDriver d;
    probingAtIntervalEnd(d);
    for (const Segment& s : c.segments) d.run(s.round, 4 * s.intervals);
    EXPECT_EQ(d.cc.policedInForce(), c.policed) << c.name;
    if (!c.policed) continue;
    EXPECT_NEAR(d.cc.policedBw(), c.rate, 1) << c.name;
    // While in force the rate is the pacing rate (no gain) and the reported delivery rate.
    EXPECT_EQ(d.cc.pacingRate(), d.cc.policedBw()) << c.name;
    EXPECT_EQ(d.cc.deliveryRate(), d.cc.policedBw()) << c.name;
    EXPECT_GT(d.cc.btlBw(), d.cc.policedBw()) << c.name;
  }
}

TEST(BbrPolice, HoldsDoubleUpTo384Rounds) {
  RoundDriver d;
    probingAtIntervalEnd(d);
  ASSERT_NE(intervalsUntilPoliced(d, kLoss21, 2), 0u);
  std::vector<uint64_t> holds;
  for (int i = 0; i < 5; i++) {
    uint64_t from = d.cc.round();
    while (d.cc.policedInForce()) d.run(kClean);  // pacing at the policed rate loses nothing
    holds.push_back(d.cc.round() - from);
    // Back above the policer: once a hold exists, 5 % loss at the same rate confirms it again.
    ASSERT_NE(intervalsUntilPoliced(d, kLoss10, 1), 0u) << "hold " << i;
    EXPECT_NEAR(d.cc.policedBw(), kRate, 1);
  }
  EXPECT_EQ(holds, (std::vector<uint64_t>{48, 96, 192, 384, 384}));
}

TEST(BbrPolice, EstimateForgottenLongAfterTheHold) {
  struct Case {
    int cleanRounds;  // after the hold ended
    bool reconfirmed;
  } cases[] = {{100, true}, {188, true}, {192, false}, {300, false}};
  for (const Case& c : cases) {
    RoundDriver d;
    probingAtIntervalEnd(d);
    ASSERT_NE(intervalsUntilPoliced(d, kLoss21, 2), 0u);
    while (d.cc.policedInForce()) d.run(kClean);
    d.run(kClean, c.cleanRounds);
    bool again = intervalsUntilPoliced(d, kLoss10, 1) != 0;
    EXPECT_EQ(again, c.reconfirmed) << c.cleanRounds;
    if (!c.reconfirmed) EXPECT_EQ(d.cc.policedBw(), 0) << c.cleanRounds;
  }
}

TEST(BbrPolice, LossyStartupEndsWithThePolicedRate) {
  RoundDriver d;
  for (int n : {10, 13, 17, 22}) d.run(Round{.sent = n});  // growing, clean: interval restarts
  ASSERT_EQ(d.cc.state(), bbr::kStartup);
  d.run(Round{.sent = 40, .lost = 10});  // first heavy loss round
  ASSERT_EQ(d.cc.state(), bbr::kStartup);
  d.run(Round{.sent = 40, .lost = 10});  // second in a row
  EXPECT_NE(d.cc.state(), bbr::kStartup);
  ASSERT_TRUE(d.cc.policedInForce());
  EXPECT_NEAR(d.cc.policedBw(), 30'000 / kRoundSeconds, 1);
  EXPECT_EQ(d.cc.deliveryRate(), d.cc.policedBw());

  uint64_t from = d.cc.round();
  while (d.cc.policedInForce()) d.run(Round{.sent = 30});
  EXPECT_EQ(d.cc.round() - from, 48u);
}

TEST(BbrPolice, LossRoundsNeedWeightAndShare) {
  struct Case {
    const char* name;
    Round lossy;
    bool exits;
  } cases[] = {
      {"20 % of 40 packets", Round{.sent = 40, .lost = 8}, true},
      {"just under 20 %", Round{.sent = 41, .lost = 8}, false},
      {"heavy but under 20 packets of bytes", Round{.sent = 20, .lost = 10}, false},
  };
  for (const Case& c : cases) {
    RoundDriver d;
    for (int n : {10, 13, 17, 22}) d.run(Round{.sent = n});
    d.run(c.lossy, 2);
    EXPECT_EQ(d.cc.state() != bbr::kStartup, c.exits) << c.name;
    EXPECT_EQ(d.cc.policedInForce(), c.exits) << c.name;
  }
}

TEST(BbrPolice, GivingUpAfterACorrection) {
  struct Case {
    const char* name;
    bool fromStartup;  // the estimate ended startup
    int afterGiveUp;   // state expected once the detector gives up
  } cases[] = {
      {"confirmed while probing stays probing", false, bbr::kProbeBW},
      {"the estimate that ended startup restarts it", true, bbr::kStartup},
  };
  for (const Case& c : cases) {
    RoundDriver d;
    if (c.fromStartup) {
      for (int n : {10, 13, 17, 22}) d.run(Round{.sent = n});
      d.run(kLoss21, 2);  // rounds 5, 6: startup ends by loss; the next interval is 7-10
    } else {
      probingAtIntervalEnd(d);
      ASSERT_NE(intervalsUntilPoliced(d, kLoss21, 2), 0u);
    }
    ASSERT_TRUE(d.cc.policedInForce()) << c.name;

    // The loss goes on at a lower rate while held: the first interval 8 rounds into the hold
    // re-measures the rate, the next one 8 rounds later gives up.
    Round lower{.sent = 40, .lost = 4};  // 36,000 per round, 10 % loss
    uint64_t start = d.cc.round();
    std::vector<double> policed;
    while (d.cc.round() < start + 16) {
      d.run(lower, 4);
      policed.push_back(d.cc.policedBw());
    }
    double held = policed[0];
    EXPECT_GT(held, 0) << c.name;
    EXPECT_NEAR(policed[1], 36'000 / kRoundSeconds, 1) << c.name;  // corrected at +8
    EXPECT_EQ(policed[2], policed[1]) << c.name;
    EXPECT_EQ(policed[3], 0) << c.name;                            // given up at +16
    EXPECT_FALSE(d.cc.policedInForce()) << c.name;
    EXPECT_EQ(d.cc.state(), c.afterGiveUp) << c.name;

    // The detector stays off for 192 rounds: lossy intervals make no candidate.
    uint64_t off = d.cc.round();
    while (d.cc.round() < off + 192) {
      d.run(kLoss21, 4);
      if (d.cc.round() < off + 192) {
        EXPECT_EQ(d.cc.policedBw(), 0) << c.name << d.cc.round();
      }
    }
    d.run(kLoss21, 8);
    EXPECT_TRUE(d.cc.policedInForce() || d.cc.policedBw() > 0) << c.name;
  }
}

}  // namespace
}  // namespace halvik::session
