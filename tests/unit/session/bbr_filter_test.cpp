/*
 * Feeds short sequences of samples to a bwFilter and checks the maximum that add returns after
 * each one.
 */
#include "session/bbr_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvik::session {
namespace {

TEST(BbrFilter, MaximumOfTheLastTenRounds) {
  struct Sample {
    // Never decreases within a case; a sample from round 1 still counts at round 10 and is gone at
    // 11.
    uint64_t round;
    double bw;
    double max;  // the filter's answer after it
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  } cases[] = {
      {"a lower sample in the same round keeps the higher", {{1, 5, 5}, {1, 3, 5}, {1, 7, 7}}},
      {"a sample lives for ten rounds", {{1, 9, 9}, {10, 2, 9}, {11, 2, 2}}},
      {"the slot of round r + 10 replaces round r's", {{3, 9, 9}, {13, 1, 1}}},
      {"older rounds fall out one by one",
       {{1, 8, 8}, {2, 6, 8}, {3, 4, 8}, {11, 1, 6}, {12, 1, 4}, {13, 1, 1}}},
      {"a gap of many rounds forgets everything", {{1, 8, 8}, {2, 9, 9}, {500, 3, 3}}},
  };
  for (const Case& c : cases) {
    // A fresh filter per case, since round numbers start low again and an earlier maximum could
    // carry over.
    bwFilter f;
    for (const Sample& s : c.samples) {
      EXPECT_EQ(f.add(s.round, s.bw), s.max) << c.name << ", round " << s.round;
    }
  }
}

}  // namespace
}  // namespace halvik::session
