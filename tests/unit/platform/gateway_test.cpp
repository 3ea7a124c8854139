// Next-hop text: an IPv6 link-local gateway carries its scope ID as a zone.
#include <gtest/gtest.h>

#include "platform/host.h"

namespace halvik::platform {
namespace {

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
