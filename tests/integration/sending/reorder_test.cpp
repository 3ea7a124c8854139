// Datagrams reordered, duplicated or jittered out of order on the way change nothing: every
// byte arrives intact and no stream is reset.
#include <gtest/gtest.h>

#include "impaired_rig.h"

namespace halvik::sending {
namespace {

TEST(Reorder, StreamsIntact) {
  struct Case {
    const char* name;
    const char* up;
    const char* down;
    bool duplicates;
  } cases[] = {
      {"10% held back 5 ms", "delay=5ms,reorder=10%:5ms,seed=1", "delay=5ms,reorder=10%:5ms,seed=2",
       false},
      {"jitter wider than the packet gap", "delay=10ms,jitter=2ms,seed=3",
       "delay=10ms,jitter=2ms,seed=4", false},
      {"5% duplicated", "delay=5ms,dup=5%,seed=5", "delay=5ms,dup=5%,seed=6", true},
      {"reordered, duplicated and lost", "delay=10ms,reorder=5%:15ms,dup=3%,loss=1%,seed=7",
       "delay=10ms,reorder=5%:15ms,dup=3%,loss=1%,seed=8", true},
  };
  for (const auto& c : cases) {
    impairedRig rig({{"udp", true, c.up, c.down}});
    ASSERT_EQ(rig.setupError(), "") << c.name;
    auto out = echoPattern(rig.client(), 4 << 20, 23);
    EXPECT_EQ(out.readBack, 4u << 20) << c.name << ": " << out.readErr;
    EXPECT_EQ(out.firstBad, -1) << c.name;
    EXPECT_EQ(out.readErr, "") << c.name;
    EXPECT_EQ(out.writeErr, "") << c.name;
    EXPECT_LT(out.took, 10s) << c.name;
    if (c.duplicates) {
      EXPECT_GT(rig.relay(0).Up().duplicated, 0u) << c.name;
      EXPECT_GT(rig.relay(0).Down().duplicated, 0u) << c.name;
    }
    EXPECT_EQ(rig.client().NumPaths(), 1) << c.name;
    EXPECT_FALSE(rig.client().Done().IsSet()) << c.name << ": " << rig.client().Err().text();
  }
}

}  // namespace
}  // namespace halvik::sending
