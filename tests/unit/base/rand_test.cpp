#include "base/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace halvik::base {
namespace {

TEST(SecureRandom, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  SecureRandom(a);
  SecureRandom(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  SecureRandom(std::span<uint8_t>());  // empty is fine
}

TEST(FastRand, FloatInUnitIntervalWithSaneMean) {
  constexpr int kDraws = 20000;
  double sum = 0;
  int low = 0;
  for (int i = 0; i < kDraws; ++i) {
    double x = FastRandFloat();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    sum += x;
    low += x < 0.1;
  }
  EXPECT_NEAR(sum / kDraws, 0.5, 0.02);
  EXPECT_NEAR(static_cast<double>(low) / kDraws, 0.1, 0.02);
}

TEST(FastRand, BoundedDrawsCoverTheirRange) {
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{1000}}) {
    std::vector<int> seen(std::min<uint64_t>(n, 1000));
    for (int i = 0; i < 20000; ++i) {
      uint64_t v = FastRandN(n);
      ASSERT_LT(v, n);
      seen[v]++;
    }
    for (size_t v = 0; v < seen.size(); ++v) EXPECT_GT(seen[v], 0) << "n=" << n << " v=" << v;
  }
  uint64_t big = (uint64_t{1} << 63) + 12345;
  for (int i = 0; i < 1000; ++i) ASSERT_LT(FastRandN(big), big);
}

TEST(FastRand, ThreadsHaveTheirOwnStreams) {
  std::array<uint64_t, 4> first{};
  std::vector<std::thread> ts;
  for (size_t i = 0; i < first.size(); ++i) ts.emplace_back([&, i] { first[i] = FastRand64(); });
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < first.size(); ++i)
    for (size_t j = i + 1; j < first.size(); ++j) EXPECT_NE(first[i], first[j]);
}

// A seeded thread draws the same numbers again after the same seed, other numbers after
// another; seeding leaves the other threads' streams alone. (On threads of its own, so that the
// other tests keep their secure seeds.)
TEST(FastRand, SeededStreamsRepeat) {
  auto draws = [](uint64_t seed) {
    std::array<uint64_t, 8> out{};
    std::thread([&] {
      SeedFastRand(seed);
      for (auto& v : out) v = FastRand64();
    }).join();
    return out;
  };
  EXPECT_EQ(draws(1), draws(1));
  EXPECT_EQ(draws(0), draws(0));
  EXPECT_NE(draws(1), draws(2));
  EXPECT_NE(draws(0), (std::array<uint64_t, 8>{}));
  std::array<uint64_t, 8> after{};
  std::thread([&] {
    std::thread([] { SeedFastRand(1); }).join();
    for (auto& v : after) v = FastRand64();
  }).join();
  EXPECT_NE(after, draws(1)) << "another thread's seed restarted this thread's stream";
}

TEST(FastRandDeathTest, ZeroBoundAborts) { EXPECT_DEATH(FastRandN(0), "n == 0"); }

}  // namespace
}  // namespace halvik::base
