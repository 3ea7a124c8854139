// The keepers' retry schedule and join handshake limits.
#include "session/join_timing.h"

#include <gtest/gtest.h>

namespace halvik::session {
namespace {

using namespace std::chrono_literals;

TEST(JoinTiming, RetryInterval) {
  struct Case {
    int failures;
    base::Duration want;
  } cases[] = {{0, 1s}, {1, 1s}, {6, 1s}, {7, 2s}, {8, 4s}, {9, 8s}, {10, 16s}, {11, 20s}, {12, 20s}, {1000, 20s}};
  for (const auto& c : cases) EXPECT_EQ(joinRetryInterval(c.failures), c.want) << c.failures;
}

TEST(JoinTiming, HandshakeLimit) {
  struct Case {
    base::Duration rtt, timeout, want;
  } cases[] = {
      {0s, 15s, 5s},        // no sample
      {100ms, 15s, 2s},     // 1.4 s, raised to the floor
      {500ms, 15s, 3s},     // 4 x 0.5 + 1
      {2s, 15s, 5s},        // capped
      {500ms, 2500ms, 2500ms},  // never beyond the handshake time-out
      {0s, 1s, 1s},
  };
  for (const auto& c : cases) EXPECT_EQ(joinHandshakeLimit(c.rtt, c.timeout), c.want) << c.rtt.count();
}

}  // namespace
}  // namespace halvik::session
