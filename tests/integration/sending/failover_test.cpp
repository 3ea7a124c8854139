// A path that falls silent or whose far end vanishes in the middle of a transfer is removed,
// and its data finishes on the remaining path without breaking the stream.
#include <gtest/gtest.h>

#include "impaired_rig.h"
#include "support/slowdown.h"

namespace halvik::sending {
namespace {

TEST(Failover, DeadPathRemovedTransferFinishes) {
  const char* shaped = "delay=5ms,rate=40mbit";
  struct Case {
    const char* name;
    std::vector<route> routes;  // the first one dies
    bool silence;               // shut its gate; otherwise close its relay (refusals follow)
    const char* reason;         // why the first path must be reported down
  } cases[] = {
      {"silent udp beside udp",
       {{"udp", true, shaped, shaped, true}, {"udp2", true, shaped, shaped}},
       true, "path silent"},
      {"silent udp beside tcp",
       {{"udp", true, shaped, shaped, true}, {"tcp", false, shaped, shaped}},
       true, "path silent"},
      {"refused udp beside udp",
       {{"udp", true, shaped, shaped}, {"udp2", true, shaped, shaped}},
       false, "connection refused"},  // seen by the read or the write task
  };
  for (const auto& c : cases) {
    impairedRig rig(c.routes, session::Config{.KeepAlive = 1s});
    ASSERT_EQ(rig.setupError(), "") << c.name;
    ASSERT_TRUE(rig.waitFor([&] { return rig.client().NumPaths() == 2; }, 5s))
        << c.name << ": " << rig.client().NumPaths() << " paths";
    const uint64_t n = 8 << 20;  // well over a second at the two paths' 10 MB/s
    echoOutcome out;
    std::thread transfer([&] { out = echoPattern(rig.client(), n, 31); });
    // Let both paths carry data, then the first one dies.
    ASSERT_TRUE(rig.waitFor([&] { return rig.relay(0).Up().forwarded > 200; }, 5s)) << c.name;
    std::this_thread::sleep_for(300ms);
    auto carriedBefore = rig.relay(1).Up().forwarded;
    c.silence ? rig.gate(0).shut() : rig.relay(0).Close();
    transfer.join();
    EXPECT_EQ(out.readBack, n) << c.name << ": " << out.readErr;
    EXPECT_EQ(out.firstBad, -1) << c.name;
    EXPECT_EQ(out.readErr, "") << c.name;
    EXPECT_EQ(out.writeErr, "") << c.name;
    ASSERT_TRUE(rig.waitFor([&] {
      auto ev = rig.pathEvents();
      return std::any_of(ev.begin(), ev.end(), [&](const std::string& e) {
        return e.starts_with("udp down: ") && e.ends_with(c.reason);
      });
    }, 10s)) << c.name << ": " << ::testing::PrintToString(rig.pathEvents());
    // The second path carried the rest alone and the session stayed up.
    EXPECT_GT(rig.relay(1).Up().forwarded, carriedBefore) << c.name;
    EXPECT_EQ(rig.client().NumPaths(), 1) << c.name;
    EXPECT_FALSE(rig.client().Done().IsSet()) << c.name << ": " << rig.client().Err().text();
  }
}

// The UDP path falls silent mid-transfer; the TCP path must carry the rest without stalling.
// The client's last ACK for the server's TCP data once rode a probe on the dead UDP path, the
// server then waited for it until its stall deadline removed the TCP path.
TEST(Failover, SurvivingPathStaysUp) {
  const char* shaped = "delay=5ms,rate=40mbit";
  for (int round = 0; round < 5; ++round) {
    impairedRig rig({{"udp", true, shaped, shaped, true}, {"tcp", false, shaped, shaped}},
                    session::Config{.KeepAlive = 1s});
    ASSERT_EQ(rig.setupError(), "");
    ASSERT_TRUE(rig.waitFor([&] { return rig.client().NumPaths() == 2; }, 5s));
    echoOutcome out;
    std::thread transfer([&] { out = echoPattern(rig.client(), 8 << 20, 37); });
    ASSERT_TRUE(rig.waitFor([&] { return rig.relay(0).Up().forwarded > 200; }, 5s));
    std::this_thread::sleep_for(300ms);
    rig.gate(0).shut();
    transfer.join();
    EXPECT_EQ(out.firstBad, -1) << "round " << round;
    // A stall ran into the stall deadline and removed the TCP path, which the count below sees.
    EXPECT_LT(out.took, 8s * testing::kSlowdown) << "round " << round;
    auto ev = rig.pathEvents();
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                            [](const std::string& e) { return e.starts_with("tcp down"); }),
              0)
        << "round " << round << ": " << ::testing::PrintToString(ev);
  }
}

}  // namespace
}  // namespace halvik::sending
