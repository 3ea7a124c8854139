#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "transport/transport.h"

namespace halvik::core {
namespace {

// "udp 1.2.3.4:5" and the like: the dialer's kind and address.
std::string describe(const session::Dial& d) {
  if (auto* u = dynamic_cast<const transport::UDP*>(d.dialer.get())) return d.Label + " udp " + u->Addr;
  if (auto* t = dynamic_cast<const transport::TCP*>(d.dialer.get())) return d.Label + " tcp " + t->Addr;
  if (auto* r = dynamic_cast<const transport::Reality*>(d.dialer.get()))
    return d.Label + " reality " + r->Addr + " " + r->ServerName;
  return d.Label + " ?";
}

std::vector<std::string> describeAll(const std::vector<session::Dial>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(describe(d));
  return out;
}

Config v1(std::string server, std::string transports, int64_t udpPort = 0) {
  Config c;
  c.V = 1;
  c.Server = std::move(server);
  c.Transports = std::move(transports);
  c.UDPPort = udpPort;
  return c;
}

std::vector<uint8_t> realityKey() { return std::vector<uint8_t>(32, 0x42); }

// A version-2 config whose endpoints came from a token.
Config v2(std::vector<endpoint> eps) {
  Config c;
  c.V = 2;
  c.eps = std::move(eps);
  return c;
}

TEST(Dials, BuildsOnePerTransportAndAddressInOrder) {
  struct Case {
    const char* name;
    Config config;
    std::string list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two addresses, two transports", v1("a.example:1, b.example:2", "udp,tcp"), "udp,tcp",
       {"udp udp a.example:1", "tcp tcp a.example:1", "udp udp b.example:2", "tcp tcp b.example:2"}},
      {"list order, not config order", v1("a.example:1", "udp,tcp"), " tcp , udp ",
       {"tcp tcp a.example:1", "udp udp a.example:1"}},
      {"IPv6 with a UDP port override", v1("[2001:db8::1]:443", "udp,tcp", 5000), "udp,tcp",
       {"udp6 udp [2001:db8::1]:5000", "tcp6 tcp [2001:db8::1]:443"}},
      {"IPv4 with a UDP port override", v1("198.51.100.7:443", "udp", 53), "udp",
       {"udp udp 198.51.100.7:53"}},
      {"override without a port to replace", v1("no-port", "udp", 53), "udp", {"udp udp no-port"}},
      {"zoned IPv6", v1("[fe80::1%eth0]:9", "tcp"), "tcp", {"tcp6 tcp [fe80::1%eth0]:9"}},
      {"v2 endpoints offering only tcp", v2({{.addr = "a:1", .transports = {"tcp"}},
                                             {.addr = "b:2", .transports = {"tcp"}}}),
       "udp,tcp", {"tcp tcp a:1", "tcp tcp b:2"}},
      {"v2 unknown name nobody offers is skipped",
       v2({{.addr = "a:1", .transports = {"udp"}}}), "quic,udp", {"udp udp a:1"}},
      {"v2 endpoint without a list offers everything",
       v2({{.addr = "[::1]:1"}, {.addr = "b:2", .transports = {"udp"}}}), "udp,tcp",
       {"udp6 udp [::1]:1", "tcp6 tcp [::1]:1", "udp udp b:2"}},
      {"reality", v2({{.addr = "r:443", .realityPub = realityKey(), .sni = "www.example.com"}}),
       "reality", {"reality reality r:443 www.example.com"}},
  };
  for (const Case& c : cases) {
    auto list = c.config.dials(c.list);
    ASSERT_TRUE(list.ok()) << c.name << ": " << list.error().text();
    EXPECT_EQ(describeAll(*list), c.want) << c.name;
  }
}

TEST(Dials, Failures) {
  struct Case {
    const char* name;
    Config config;
    std::string list;
    std::string want;
  };
  const Case cases[] = {
      {"six pairs", v1("a:1,b:2,c:3", "udp,tcp"), "udp,tcp",
       "config: 6 transport and address pairs, at most 4"},
      {"five pairs", v1("a:1,b:2,c:3,d:4,e:5", "udp"), "udp",
       "config: 5 transport and address pairs, at most 4"},
      {"v1 unknown transport", v1("a:1", "tcp"), "tcp,quic", "config: unknown transport \"quic\""},
      {"empty piece", v1("a:1", "tcp"), "tcp,,udp", "config: unknown transport \"\""},
      {"empty list", v1("a:1", "tcp"), "", "config: unknown transport \"\""},
      {"quoted escapes", v1("a:1", "tcp"), "x\"\\\x01", "config: unknown transport \"x\\\"\\\\\\x01\""},
      {"v2 nothing offered", v2({{.addr = "a:1", .transports = {"tcp"}}}), "udp, quic",
       "config: no endpoint offers udp, quic"},
      {"v2 no endpoints", v2({}), "udp", "config: no endpoint offers udp"},
      {"reality without key", v2({{.addr = "r:1", .sni = "s"}}), "reality",
       "config: reality needs the server's Reality key"},
      {"reality with a short key",
       v2({{.addr = "r:1", .realityPub = std::vector<uint8_t>(31), .sni = "s"}}), "reality",
       "config: reality needs the server's Reality key"},
      {"reality without site name", v2({{.addr = "r:1", .realityPub = realityKey()}}), "reality",
       "config: reality needs a site name"},
      {"v1 reality checks the key first", v1("a:1", "tcp"), "reality",
       "config: reality needs the server's Reality key"},
  };
  for (const Case& c : cases) {
    auto list = c.config.dials(c.list);
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(list.error().text(), c.want) << c.name;
  }
}

TEST(Dials, RealityDialerCarriesTheEndpointAndFakeOption) {
  std::array<uint8_t, 8> sid{1, 2, 3, 0, 0, 0, 0, 0};
  Config c = v2({{.addr = "r:443", .realityPub = realityKey(), .sni = "www.example.com",
                  .shortID = sid}});
  for (bool fake : {false, true}) {
    c.FakeSNI = fake ? "decoy.example" : "";
    c.FakeTTL = fake ? 6 : 0;
    auto list = c.dials("reality");
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    auto* r = dynamic_cast<const transport::Reality*>((*list)[0].dialer.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Addr, "r:443");
    EXPECT_EQ(r->ServerName, "www.example.com");
    EXPECT_EQ(r->PublicKey, realityKey());
    EXPECT_EQ(r->ShortID, sid);
    if (fake) {
      ASSERT_NE(r->Fake, nullptr);
      EXPECT_EQ(r->Fake->SNI, "decoy.example");
      EXPECT_EQ(r->Fake->TTL, 6);
    } else {
      EXPECT_EQ(r->Fake, nullptr);
    }
  }
}

TEST(Dials, LeavesTheConfigUnchanged) {
  Config c = v1("a:1", "udp");
  ASSERT_TRUE(c.dials("udp").ok());
  EXPECT_FALSE(c.eps.has_value());
  Config bad = v1("a:1", "reality");
  bad.RealityPub = "short";
  auto list = bad.dials("udp");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "config: reality key: illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace halvik::core
