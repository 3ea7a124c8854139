// A path that falls silent or whose far end vanishes in the middle of a transfer is removed,
// and its data finishes on the remaining path without breaking the stream: over real sockets
// and relays (the simulated pair in the session unit tests covers more moments of death).
#include <gtest/gtest.h>

#include <ostream>

#include "impaired_rig.h"

namespace halvik::sending {
namespace {

struct failoverCase {
  const char* name;
  std::vector<route> routes;  // the first one dies
  bool silence;               // shut its gate; otherwise close its relay (refusals follow)
  const char* reason;         // why the first path must be reported down
};

void PrintTo(const failoverCase& c, std::ostream* os) { *os << c.name; }

class Failover : public ::testing::TestWithParam<failoverCase> {};

TEST_P(Failover, DeadPathRemovedTransferFinishes) {
  const auto& c = GetParam();
  impairedRig rig(c.routes, session::Config{.KeepAlive = 1s});
  ASSERT_EQ(rig.setupError(), "");
  ASSERT_TRUE(rig.waitFor([&] { return rig.client().NumPaths() == 2; }, 5s))
      << rig.client().NumPaths() << " paths";
  const uint64_t n = 8 << 20;  // well over a second at the two paths' 10 MB/s
  echoOutcome out;
  std::thread transfer([&] { out = echoPattern(rig.client(), n, 31); });
  // Let both paths carry data, then the first one dies.
  if (!rig.waitFor([&] { return rig.relay(0).Up().forwarded > 200; }, 5s)) {
    transfer.join();
    FAIL() << "the first path carried no data";
  }
  std::this_thread::sleep_for(300ms);
  auto carriedBefore = rig.relay(1).Up().forwarded;
  c.silence ? rig.gate(0).shut() : rig.relay(0).Close();
  transfer.join();
  EXPECT_EQ(out.readBack, n) << out.readErr;
  EXPECT_EQ(out.firstBad, -1);
  EXPECT_EQ(out.readErr, "");
  EXPECT_EQ(out.writeErr, "");
  ASSERT_TRUE(rig.waitFor([&] {
    auto ev = rig.pathEvents();
    return std::any_of(ev.begin(), ev.end(), [&](const std::string& e) {
      return e.starts_with("udp down: ") && e.ends_with(c.reason);
    });
  }, 10s)) << ::testing::PrintToString(rig.pathEvents());
  // The second path carried the rest alone and the session stayed up, the second path with it.
  EXPECT_GT(rig.relay(1).Up().forwarded, carriedBefore);
  EXPECT_EQ(rig.client().NumPaths(), 1);
  EXPECT_FALSE(rig.client().Done().IsSet()) << rig.client().Err().text();
  for (const auto& e : rig.pathEvents()) EXPECT_FALSE(e.starts_with(c.routes[1].label + " down")) << e;
}

const char* const kShaped = "delay=5ms,rate=40mbit";

INSTANTIATE_TEST_SUITE_P(
    Routes, Failover,
    ::testing::Values(failoverCase{"silent_udp_beside_tcp",
                                   {{"udp", true, kShaped, kShaped, true}, {"tcp", false, kShaped, kShaped}},
                                   true, "path silent"},
                      // Seen by the read or the write task.
                      failoverCase{"refused_udp_beside_udp",
                                   {{"udp", true, kShaped, kShaped}, {"udp2", true, kShaped, kShaped}},
                                   false, "connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::sending
