// Datagrams reordered, duplicated or jittered out of order on the way change nothing: every
// byte arrives intact and no stream is reset.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include "impaired_rig.h"

namespace halvik::sending {
namespace {

struct reorderCase {
  const char* name;
  const char* up;
  const char* down;
  bool duplicates;
};

void PrintTo(const reorderCase& c, std::ostream* os) { *os << c.name; }

class Reorder : public ::testing::TestWithParam<reorderCase> {};

TEST_P(Reorder, StreamsIntact) {
  const auto& c = GetParam();
  impairedRig rig({{"udp", true, c.up, c.down}});
  ASSERT_EQ(rig.setupError(), "");
  auto out = echoPattern(rig.client(), 4 << 20, 23);
  EXPECT_EQ(out.readBack, 4u << 20) << out.readErr;
  EXPECT_EQ(out.firstBad, -1);
  EXPECT_EQ(out.readErr, "");
  EXPECT_EQ(out.writeErr, "");
  EXPECT_LT(out.took, 10s);
  if (c.duplicates) {
    EXPECT_GT(rig.relay(0).Up().duplicated, 0u);
    EXPECT_GT(rig.relay(0).Down().duplicated, 0u);
  }
  EXPECT_EQ(rig.client().NumPaths(), 1);
  EXPECT_FALSE(rig.client().Done().IsSet()) << rig.client().Err().text();
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, Reorder,
    ::testing::Values(
        reorderCase{"10% held back 5 ms", "delay=5ms,reorder=10%:5ms,seed=1", "delay=5ms,reorder=10%:5ms,seed=2",
                    false},
        reorderCase{"jitter wider than the packet gap", "delay=10ms,jitter=2ms,seed=3",
                    "delay=10ms,jitter=2ms,seed=4", false},
        reorderCase{"5% duplicated", "delay=5ms,dup=5%,seed=5", "delay=5ms,dup=5%,seed=6", true},
        reorderCase{"reordered, duplicated and lost", "delay=10ms,reorder=5%:15ms,dup=3%,loss=1%,seed=7",
                    "delay=10ms,reorder=5%:15ms,dup=3%,loss=1%,seed=8", true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace halvik::sending
