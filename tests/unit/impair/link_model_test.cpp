// The link model on synthetic time: what it does to long runs of packets.
#include "impair/link_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace halvik::impair {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

const Time kStart = Time{} + 1s;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// Offers n packets of size bytes, one every gap, and returns their fates.
std::vector<Fate> offer(LinkModel& m, int n, int64_t size, Duration gap) {
  std::vector<Fate> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) out.push_back(m.admit(size, kStart + i * gap));
  return out;
}

double share(const std::vector<Fate>& fates, Drop d) {
  int k = 0;
  for (const Fate& f : fates) k += f.drop == d;
  return static_cast<double>(k) / static_cast<double>(fates.size());
}

TEST(ImpairLinkModel, NothingSetPassesEveryPacketAtOnce) {
  LinkModel m(Settings{});
  for (const Fate& f : offer(m, 1000, 1200, 1ms)) {
    ASSERT_EQ(f.copies, 1);
    ASSERT_EQ(f.drop, Drop::None);
  }
  EXPECT_EQ(m.admit(1200, kStart).at[0], kStart);
}

TEST(ImpairLinkModel, RandomLossNearTheSetting) {
  for (double loss : {0.01, 0.1, 0.5}) {
    LinkModel m(Settings{.loss = loss, .seed = 3});
    double got = share(offer(m, 100'000, 100, 10us), Drop::Loss);
    EXPECT_NEAR(got, loss, 0.1 * loss) << loss;
  }
}

// Mean length of the runs of consecutive losses.
double meanBurst(const std::vector<Fate>& fates) {
  int runs = 0, lost = 0;
  bool in = false;
  for (const Fate& f : fates) {
    bool l = f.drop == Drop::Loss;
    lost += l;
    if (l && !in) runs++;
    in = l;
  }
  return runs ? static_cast<double>(lost) / runs : 0;
}

TEST(ImpairLinkModel, GilbertElliottLossComesInBursts) {
  struct Case {
    GilbertElliott ge;
    double loss;   // p / (p + r) x k + r / (p + r) x h
    double burst;  // mean run of losses, about 1 / r when k is 1 and h is 0
  } cases[] = {
      {{.toBad = 0.01, .toGood = 0.25}, 0.01 / 0.26, 4},
      {{.toBad = 0.02, .toGood = 0.5}, 0.02 / 0.52, 2},
      {{.toBad = 0.05, .toGood = 0.1}, 0.05 / 0.15, 10},
  };
  for (const Case& c : cases) {
    LinkModel m(Settings{.burst = c.ge, .seed = 11});
    auto fates = offer(m, 200'000, 100, 10us);
    EXPECT_NEAR(share(fates, Drop::Loss), c.loss, 0.1 * c.loss) << c.ge.toBad;
    EXPECT_NEAR(meanBurst(fates), c.burst, 0.1 * c.burst) << c.ge.toBad;
  }
  // The same average loss spread at random has runs of hardly more than one.
  LinkModel random(Settings{.loss = 0.01 / 0.26, .seed = 11});
  EXPECT_LT(meanBurst(offer(random, 200'000, 100, 10us)), 1.1);
}

TEST(ImpairLinkModel, DelayAndJitter) {
  LinkModel m(Settings{.delay = 20ms, .jitter = 5ms, .seed = 5});
  auto fates = offer(m, 10'000, 100, 1ms);
  double sum = 0;
  int overtaken = 0;
  Duration lo = 1h, hi{0};
  for (size_t i = 0; i < fates.size(); i++) {
    Duration d = fates[i].at[0] - (kStart + static_cast<int>(i) * 1ms);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    sum += secs(d);
    if (i > 0 && fates[i].at[0] < fates[i - 1].at[0]) overtaken++;
  }
  EXPECT_GE(lo, 15ms);
  EXPECT_LE(hi, 25ms);
  EXPECT_LT(lo, 15500us);  // the whole range is used
  EXPECT_GT(hi, 24500us);
  EXPECT_NEAR(sum / fates.size(), 0.020, 0.0002);
  EXPECT_GT(overtaken, 1000);  // 1 ms apart with ±5 ms of jitter: many pass each other

  LinkModel floor(Settings{.delay = 1ms, .jitter = 10ms, .seed = 5});
  for (const Fate& f : offer(floor, 1000, 100, 0ms)) ASSERT_GE(f.at[0], kStart);
}

TEST(ImpairLinkModel, ReorderAndDuplicateShares) {
  LinkModel m(Settings{.reorder = 0.1, .reorderGap = 5ms, .duplicate = 0.05, .seed = 9});
  auto fates = offer(m, 50'000, 100, 1ms);
  int held = 0, dup = 0;
  for (size_t i = 0; i < fates.size(); i++) {
    Time sent = kStart + static_cast<int>(i) * 1ms;
    held += fates[i].at[0] == sent + 5ms;
    if (fates[i].copies == 2) {
      dup++;
      EXPECT_EQ(fates[i].at[1], fates[i].at[0]);
    }
  }
  EXPECT_NEAR(held / 50'000.0, 0.1, 0.01);
  EXPECT_NEAR(dup / 50'000.0, 0.05, 0.005);
}

TEST(ImpairLinkModel, RateAndQueue) {
  // 1,000 packets of 1,000 bytes at once into 1 MB/s with room for all: one every millisecond.
  LinkModel m(Settings{.rate = 1e6, .queueBytes = 1 << 20});
  auto fates = offer(m, 1000, 1000, 0ms);
  for (size_t i = 0; i < fates.size(); i++) {
    ASSERT_EQ(fates[i].copies, 1);
    EXPECT_EQ(fates[i].at[0], kStart + static_cast<int>(i + 1) * 1ms);
  }
  // A 10,000-byte queue takes ten such packets; the rest of the burst is dropped.
  LinkModel small(Settings{.rate = 1e6, .queueBytes = 10'000});
  auto burst = offer(small, 100, 1000, 0ms);
  EXPECT_NEAR(share(burst, Drop::None), 0.10, 1e-9);
  EXPECT_NEAR(share(burst, Drop::Queue), 0.90, 1e-9);
  // Offered at twice the rate for a second, half of it gets through.
  LinkModel twice(Settings{.rate = 1e6, .queueBytes = 10'000});
  auto steady = offer(twice, 2000, 1000, 500us);
  EXPECT_NEAR(share(steady, Drop::None), 0.5, 0.01);
}

TEST(ImpairLinkModel, PolicerPassesItsRateAndBurst) {
  struct Case {
    double offered, police;
    int64_t burst;
  } cases[] = {{2e6, 1e6, 16'384}, {10e6, 1e6, 4'000}, {1e6, 2e6, 16'384}};
  for (const Case& c : cases) {
    LinkModel m(Settings{.policeRate = c.police, .policeBurst = c.burst});
    Duration gap(static_cast<int64_t>(1000 / c.offered * 1e9));
    int n = static_cast<int>(c.offered * 2 / 1000);  // two seconds
    auto fates = offer(m, n, 1000, gap);
    double passed = share(fates, Drop::None) * n * 1000;
    double expect = std::min(c.offered, c.police) * 2 + (c.offered > c.police ? c.burst : 0);
    EXPECT_NEAR(passed, expect, 0.02 * expect) << c.offered << " " << c.police;
    EXPECT_EQ(share(fates, Drop::Queue), 0);
  }
}

TEST(ImpairLinkModel, StreamsKeepOrderAndNeverDrop) {
  LinkModel m(Settings{.delay = 10ms, .jitter = 8ms, .rate = 1e6, .queueBytes = 1000, .seed = 2});
  Time last{};
  Time prev{};
  for (int i = 0; i < 2000; i++) {
    last = m.admitStream(1000, kStart, last);  // all at once, far over the queue
    ASSERT_GE(last, prev);
    prev = last;
  }
  // 2 MB at 1 MB/s: the last chunk leaves two seconds (plus the delay) later.
  EXPECT_NEAR(secs(last - kStart), 2.0 + 0.010, 0.009);
}

TEST(ImpairLinkModel, SeedDecides) {
  auto run = [](uint64_t seed) {
    LinkModel m(Settings{.jitter = 5ms, .loss = 0.2, .seed = seed});
    std::vector<int64_t> out;
    for (const Fate& f : offer(m, 500, 100, 1ms)) out.push_back(f.copies ? f.at[0].time_since_epoch().count() : -1);
    return out;
  };
  EXPECT_EQ(run(1), run(1));
  EXPECT_NE(run(1), run(2));
}

}  // namespace
}  // namespace halvik::impair
