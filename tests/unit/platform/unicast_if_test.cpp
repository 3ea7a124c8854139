// The interface binding values: the IPv4 option's bytes reversed (network order), the IPv6
// option's the plain integer.
#include "platform/unicast_if.h"

#include <gtest/gtest.h>

namespace halvik::platform {
namespace {

TEST(UnicastIfTest, ByteOrders) {
  struct Case {
    uint32_t index;
    std::array<uint8_t, 4> v4;
  };
  const Case cases[] = {
      {12, {0x00, 0x00, 0x00, 0x0C}},
      {0x01020304, {0x01, 0x02, 0x03, 0x04}},
      {0xFFFFFFFE, {0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(ipUnicastIfValue(c.index), c.v4);
    uint32_t plain = 0;
    auto v6 = ipv6UnicastIfValue(c.index);
    std::memcpy(&plain, v6.data(), 4);
    EXPECT_EQ(plain, c.index);
  }
}

}  // namespace
}  // namespace halvik::platform
