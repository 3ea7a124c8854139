// Destination strings and the policy of where client streams may go.
#include "server/destination.h"

#include <gtest/gtest.h>

#include "server/server_config.h"

namespace halvik::server {
namespace {

TEST(ParseDestination, Forms) {
  struct ok {
    const char* text;
    destKind kind;
    const char* host;
    uint16_t port;
    const char* service;
  };
  for (const ok& tc : {
           ok{"203.0.113.5:443", destKind::tcp, "203.0.113.5", 443, ""},
           ok{"[2001:db8::1]:443", destKind::tcp, "2001:db8::1", 443, ""},
           ok{"example.com:80", destKind::tcp, "example.com", 80, ""},
           ok{"udp:198.51.100.53:53", destKind::udp, "198.51.100.53", 53, ""},
           ok{"udp:[::1]:5353", destKind::udp, "::1", 5353, ""},
           ok{"icmp:192.0.2.1", destKind::icmp, "192.0.2.1", 0, ""},
           ok{"halvik:place", destKind::named, "", 0, "place"},
           ok{"halvik:", destKind::named, "", 0, ""},
       }) {
    SCOPED_TRACE(tc.text);
    auto d = parseDestination(tc.text);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->kind, tc.kind);
    EXPECT_EQ(d->host, tc.host);
    EXPECT_EQ(d->port, tc.port);
    EXPECT_EQ(d->service, tc.service);
  }
}

TEST(ParseDestination, Malformed) {
  for (const char* text : {"", "host", ":80", "host:", "host:0", "host:65536", "host:8x", "host:-1",
                           "2001:db8::1:443", "[2001:db8::1:443", "[1.2.3.4]:80", "[]:80",
                           "[zz::]:80", "udp:", "udp:host", "icmp:", "icmp:::1", "icmp:host",
                           "icmp:1.2.3.4:5", "a b:80", "a/b:80", "host\n:80"}) {
    SCOPED_TRACE(text);
    auto d = parseDestination(text);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().text().starts_with("bad destination \"")) << d.error().text();
  }
}

TEST(DestPolicy, DefaultsKeepClientsOffTheServersNetworks) {
  destPolicy policy({}, defaultDeniedDestinations());
  struct c {
    const char* addr;
    bool allowed;
  };
  for (const c& tc : {c{"127.0.0.1", false}, c{"127.255.0.9", false}, c{"10.1.2.3", false},
                      c{"172.16.0.1", false}, c{"172.31.255.255", false}, c{"172.32.0.1", true},
                      c{"192.168.1.1", false}, c{"169.254.169.254", false}, c{"100.64.0.1", false},
                      c{"0.0.0.0", false}, c{"224.0.0.1", false}, c{"255.255.255.255", false},
                      c{"8.8.8.8", true}, c{"203.0.113.5", true}, c{"::1", false}, c{"::", false},
                      c{"fe80::1", false}, c{"fd00::1", false}, c{"ff02::1", false},
                      c{"::ffff:127.0.0.1", false}, c{"::ffff:8.8.8.8", true},
                      c{"2001:4860:4860::8888", true}}) {
    SCOPED_TRACE(tc.addr);
    EXPECT_EQ(policy.permits(*base::IPAddr::Parse(tc.addr)), tc.allowed);
  }
}

TEST(DestPolicy, AllowedPrefixesOverrideDenied) {
  destPolicy policy({*base::IPPrefix::Parse("127.0.0.0/8")}, defaultDeniedDestinations());
  EXPECT_TRUE(policy.permits(*base::IPAddr::Parse("127.0.0.1")));
  EXPECT_TRUE(policy.permits(*base::IPAddr::Parse("::ffff:127.0.0.1")));
  EXPECT_FALSE(policy.permits(*base::IPAddr::Parse("10.0.0.1")));
  EXPECT_FALSE(policy.permits(*base::IPAddr::Parse("::1")));
}

TEST(HostAddresses, IncludeLoopbackAsSingleAddresses) {
  auto host = hostAddresses();
  ASSERT_FALSE(host.empty());
  bool loopback = false;
  for (const auto& p : host) {
    EXPECT_EQ(p.len(), p.addr().bits()) << p.String();
    loopback = loopback || p.addr().String() == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
}

TEST(PermittedAddresses, LiteralsAndNames) {
  destPolicy policy({}, defaultDeniedDestinations());
  auto denied = permittedAddresses(policy, "127.0.0.1");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().text(), "destination 127.0.0.1 not allowed");
  // "localhost" resolves to loopback only: refused like the literal, so names cannot get round
  // the rule.
  auto local = permittedAddresses(policy, "localhost");
  ASSERT_FALSE(local.ok());
  auto open = permittedAddresses(policy, "203.0.113.5");
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().String(), "203.0.113.5");
  EXPECT_EQ(joinHostPort(*base::IPAddr::Parse("2001:db8::1"), 443), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort(*base::IPAddr::Parse("192.0.2.1"), 7), "192.0.2.1:7");
}

}  // namespace
}  // namespace halvik::server
