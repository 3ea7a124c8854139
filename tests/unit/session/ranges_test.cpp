/*
 * Checks a set of closed number ranges that keeps itself merged and sorted from highest to lowest.
 * Each test builds a fresh set, fills it through add, and then compares either the whole list or
 * the answers to point and span queries. The later tests shrink the set, by exceeding a limit of
 * 256 ranges or by raising a floor, and check what survives. Steps within a test depend on each
 * other, as each works on what the earlier ones left.
 */
#include "session/ranges.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <vector>

namespace halvik::wire {
// Readable failures for range lists.
inline void PrintTo(const AckRange& r, std::ostream* os) { *os << '{' << r.Lo << ' ' << r.Hi << '}'; }
}  // namespace halvik::wire

namespace halvik::session {
namespace {

using R = wire::AckRange;

struct AddCase {
  const char* name;
  std::vector<R> adds;
  std::vector<R> want;  // highest first
};

TEST(RangeSet, AddMergesAndOrders) {
  // The case at the top of the number space matters because Hi + 1 wraps to 0 there, so the two
  // ranges have to merge without relying on that sum.
  const AddCase cases[] = {
      {"single", {{3, 7}}, {{3, 7}}},
      {"gap closes", {{6, 10}, {1, 4}, {5, 5}}, {{1, 10}}},
      {"higher range goes first", {{6, 10}, {1, 4}, {5, 5}, {12, 12}}, {{12, 12}, {1, 10}}},
      {"touching above merges", {{1, 4}, {5, 9}}, {{1, 9}}},
      {"touching below merges", {{5, 9}, {1, 4}}, {{1, 9}}},
      {"one apart stays separate", {{1, 4}, {6, 9}}, {{6, 9}, {1, 4}}},
      {"overlap spans several", {{1, 2}, {4, 5}, {7, 8}, {11, 12}, {3, 9}}, {{11, 12}, {1, 9}}},
      {"bridge touches both sides", {{1, 2}, {10, 11}, {3, 9}}, {{1, 11}}},
      {"contained adds nothing", {{1, 10}, {3, 4}}, {{1, 10}}},
      {"duplicate", {{4, 4}, {4, 4}}, {{4, 4}}},
      {"lowest insert", {{10, 12}, {5, 6}, {0, 0}}, {{10, 12}, {5, 6}, {0, 0}}},
      {"top of the number space", {{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
                                   {std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max() - 1}},
       {{std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max()}}},
  };
  for (const auto& c : cases) {
    rangeSet s;
    for (const auto& a : c.adds) s.add(a.Lo, a.Hi);
    EXPECT_EQ(s.ranges(), c.want) << c.name;
  }
}

TEST(RangeSet, ContainsCoversAndLowest) {
  rangeSet s;
  EXPECT_EQ(s.lowestKept(), 0u);
  EXPECT_FALSE(s.contains(0));
  s.add(10, 20);
  s.add(3, 5);
  // A span is covered only if no number in it is missing: 4..11 starts and ends inside ranges, yet
  // 6 to 9 are absent.
  struct {
    uint64_t lo, hi;
    bool want;
  } cases[] = {{3, 3, true}, {5, 5, true}, {6, 6, false}, {9, 9, false}, {10, 20, true},
               {15, 15, true}, {21, 21, false}, {2, 2, false}, {4, 11, false}, {11, 19, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(s.covers(c.lo, c.hi), c.want) << c.lo << ".." << c.hi;
    if (c.lo == c.hi) EXPECT_EQ(s.contains(c.lo), c.want) << c.lo;
  }
  EXPECT_EQ(s.lowestKept(), 3u);
}

TEST(RangeSet, LimitDropsLowestRanges) {
  rangeSet s(256);
  for (uint64_t i = 0; i < 256; ++i) s.add(2 * i, 2 * i);  // 256 separate ranges
  EXPECT_TRUE(s.full());
  EXPECT_EQ(s.lowestKept(), 0u);
  // The 257th range pushes out {0, 0}, so the lowest number kept rises from 0 to 2.
  s.add(1000, 1000);
  EXPECT_EQ(s.ranges().size(), 256u);
  EXPECT_EQ(s.lowestKept(), 2u);
  EXPECT_FALSE(s.contains(0));
  EXPECT_TRUE(s.contains(1000));
  // Filling a gap merges two ranges, so nothing more is dropped.
  s.add(3, 3);
  EXPECT_EQ(s.ranges().size(), 255u);
  EXPECT_EQ(s.lowestKept(), 2u);
}

TEST(RangeSet, TrimBelow) {
  rangeSet s;
  s.add(20, 30);
  s.add(10, 15);
  s.add(1, 5);
  // The floor falls inside {10, 15}, which is cut to {12, 15} and not dropped whole.
  s.trimBelow(12);
  EXPECT_EQ(s.ranges(), (std::vector<R>{{20, 30}, {12, 15}}));
  s.trimBelow(16);
  EXPECT_EQ(s.ranges(), (std::vector<R>{{20, 30}}));
  s.trimBelow(31);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace halvik::session
