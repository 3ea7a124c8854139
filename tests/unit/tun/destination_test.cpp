// Stream destinations of the bridge.
#include "tun/destination.h"

#include <gtest/gtest.h>

namespace halvik::tun {
namespace {

TEST(Destination, Forms) {
  struct Case {
    const char* addr;
    uint16_t port;
    const char* tcp;
    const char* udp;
  } cases[] = {
      {"203.0.113.5", 443, "203.0.113.5:443", "udp:203.0.113.5:443"},
      {"0.0.0.0", 0, "0.0.0.0:0", "udp:0.0.0.0:0"},
      {"2001:db8::1", 80, "[2001:db8::1]:80", "udp:[2001:db8::1]:80"},
      {"2001:DB8:0:0:1:0:0:1", 65535, "[2001:db8::1:0:0:1]:65535", "udp:[2001:db8::1:0:0:1]:65535"},
      {"2001:db8:0:1:1:1:1:1", 53, "[2001:db8:0:1:1:1:1:1]:53", "udp:[2001:db8:0:1:1:1:1:1]:53"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      auto a = base::IPAddr::Parse(c.addr);
      ASSERT_TRUE(a) << c.addr;
      EXPECT_EQ(HostPort(*a, c.port), c.tcp);
      EXPECT_EQ(UDPDestination(*a, c.port), c.udp);
    }();
  }
  EXPECT_EQ(ICMPDestination(*base::IPAddr::Parse("192.0.2.1")), "icmp:192.0.2.1");
}

}  // namespace
}  // namespace halvik::tun
