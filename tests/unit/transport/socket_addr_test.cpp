// Address text: splitting and joining host and port, socket address parsing and formatting.
#include "base/socket_addr.h"

#include <gtest/gtest.h>
#include "socket_headers.h"

namespace halvik::base {
namespace {

TEST(SplitHostPort, WellFormed) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // The host comes back without its brackets and with its zone, as in "fe80::1%eth0". The port is
  // plain text that is not checked here: it may be empty or a name such as "http".
  for (const Case& c : {
           Case{"example.com:443", "example.com", "443"},
           Case{"1.2.3.4:80", "1.2.3.4", "80"},
           Case{"[::1]:80", "::1", "80"},
           Case{"[fe80::1%eth0]:5", "fe80::1%eth0", "5"},
           Case{":80", "", "80"},
           Case{"host:", "host", ""},
           Case{"[]:1", "", "1"},
           Case{"[host]:http", "host", "http"},
       }) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    // Joining gives back the same text, except where brackets were optional.
    if (std::string(c.in) != "[host]:http" && std::string(c.in) != "[]:1") {
      // Joining puts brackets around a host that contains a colon: "::1" and "80" become
      // "[::1]:80", while "host" stays bare.
      EXPECT_EQ(JoinHostPort(r->host, r->port), c.in);
    }
  }
}

TEST(SplitHostPort, Malformed) {
  struct Case {
    const char* in;
    const char* why;
  };
  // The reason depends on where the text goes wrong. After a closing bracket something other than
  // a colon counts as a missing port, as in "[::1]x:80", while a further colon, as in
  // "[::1]:80:90", is one too many.
  for (const Case& c : {
           Case{"", "missing port in address"},
           Case{"host", "missing port in address"},
           Case{"::1", "too many colons in address"},
           Case{"1:2:3", "too many colons in address"},
           Case{"[::1]", "missing port in address"},
           Case{"[::1]x:80", "missing port in address"},
           Case{"[::1]:80:90", "too many colons in address"},
           Case{"[::1:80", "missing ']' in address"},
           Case{"a[b]:80", "unexpected '[' in address"},
           Case{"ab]:80", "unexpected ']' in address"},
           Case{"[a]:8]0", "unexpected ']' in address"},
           Case{"[a[b]:80", "unexpected '[' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // The message repeats the whole input, so an empty one gives "address : missing port in
    // address".
    EXPECT_EQ(r.error().text(), std::string("address ") + c.in + ": " + c.why);
  }
}

TEST(SockAddr, ParsesAndFormatsIPLiterals) {
  struct Case {
    const char* in;
    int family;
    uint16_t port;
    const char* text;
  };
  // Formatting normalises: "2001:DB8:0:0::1" becomes lower case with its zeros shortened. An
  // IPv4-mapped address stays AF_INET6 and keeps its dotted tail.
  for (const Case& c : {
           Case{"127.0.0.1:80", AF_INET, 80, "127.0.0.1:80"},
           Case{"0.0.0.0:0", AF_INET, 0, "0.0.0.0:0"},
           Case{"[::1]:65535", AF_INET6, 65535, "[::1]:65535"},
           Case{"[2001:DB8:0:0::1]:8443", AF_INET6, 8443, "[2001:db8::1]:8443"},
           Case{"[::ffff:1.2.3.4]:7", AF_INET6, 7, "[::ffff:1.2.3.4]:7"},
       }) {
    auto a = SockAddr::ParseIPPort(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().text();
    EXPECT_EQ(a->family(), c.family) << c.in;
    EXPECT_EQ(a->port(), c.port) << c.in;
    EXPECT_EQ(a->String(), c.text);
  }
}

TEST(SockAddr, RejectsWhatIsNotAnIPAndPort) {
  // Nothing is looked up here, neither host names nor service names. 65536 is one above the
  // largest port, and a zone may not be empty after its percent sign.
  for (const char* in : {"example.com:80", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:http",
                         "1.2.3:80", "[::g]:80", "[1.2.3.4]x:1", ":80", "[fe80::1%]:1"}) {
    EXPECT_FALSE(SockAddr::ParseIPPort(in).ok()) << in;
  }
}

TEST(SockAddr, UnixPathsWithinTheLimit) {
  auto a = SockAddr::Unix("/run/halvik/helper.sock");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->family(), AF_UNIX);
  EXPECT_EQ(a->String(), "/run/halvik/helper.sock");
  EXPECT_FALSE(SockAddr::Unix("").ok());
  // A Unix socket path has to fit a small fixed array, 108 bytes on Linux, so 200 characters are
  // refused instead of cut.
  EXPECT_FALSE(SockAddr::Unix(std::string(200, 'a')).ok());
}

TEST(IsIP, LiteralsOnly) {
  struct Case {
    const char* in;
    bool ip;
  };
  // Only the bare address counts: a port, brackets or a zone make it false, even around a valid
  // literal.
  for (const Case& c : {Case{"10.0.0.1", true}, Case{"::", true}, Case{"fe80::1", true},
                        Case{"", false}, Case{"localhost", false}, Case{"10.0.0.1:80", false},
                        Case{"[::1]", false}, Case{"fe80::1%eth0", false}, Case{"10.0.0.256", false}}) {
    EXPECT_EQ(IsIP(c.in), c.ip) << c.in;
  }
}

TEST(ResolveAddr, LiteralsNeedNoLookupAndPortsMustBeValid) {
  auto r = ResolveAddr("[::1]:53", SOCK_DGRAM);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().String(), "[::1]:53");
  // The three refusals are no port, an empty port, which SplitHostPort alone would accept, and a
  // port above 65535.
  EXPECT_FALSE(ResolveAddr("127.0.0.1", SOCK_STREAM).ok());
  EXPECT_FALSE(ResolveAddr("127.0.0.1:", SOCK_STREAM).ok());
  EXPECT_FALSE(ResolveAddr("127.0.0.1:99999", SOCK_STREAM).ok());
  auto local = ResolveAddr("localhost:80", SOCK_STREAM);
  ASSERT_TRUE(local.ok()) << local.error().text();
  // A name may resolve to several addresses, IPv4 and IPv6, so only the port is checked on each.
  for (const SockAddr& a : *local) EXPECT_EQ(a.port(), 80);
}

}  // namespace
}  // namespace halvik::base
