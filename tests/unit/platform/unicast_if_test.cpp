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

TEST(GatewayTest, TextWithZone) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t zone;
  };
  const Case cases[] = {
      {"192.168.1.1", true, 0}, {"fe80::1%12", true, 12}, {"fe80::1", true, 0},
      {"fe80::1%", false, 0},   {"fe80::1%x", false, 0},  {"10.0.0.1%3", false, 0},
      {"", false, 0},           {"fe80::1%99999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = Gateway::Parse(c.text);
    EXPECT_EQ(g.has_value(), c.ok);
    if (!g) continue;
    EXPECT_EQ(g->zone, c.zone);
    EXPECT_EQ(g->String(), c.text);
  }
}

}  // namespace
}  // namespace halvik::platform
