// DialDirect gives up on a peer that never answers after its own 10-second limit.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

using namespace std::chrono_literals;

TEST(DialDirect, GivesUpAfterTenSeconds) {
  testing::UnansweredAddress hole;
  base::Time start = base::Now();
  auto c = DialDirect("tcp", hole.addr());
  base::Duration took = base::Now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().text();
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace halvik::transport
