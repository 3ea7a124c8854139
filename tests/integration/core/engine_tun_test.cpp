// The packet bridge on the engine: a TCP connection from the machine becomes a stream of the
// session to the server, and the destinations that bypass the tunnel go through DialDirect.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/tcp_client.h"
#include "base/queue.h"
#include "engine_rig.h"

namespace halvik::core {
namespace {

using namespace testing;
using namespace halvik::tun::testpkt;

TEST(DirectRoute, PortsAndIranianRanges) {
  struct {
    const char* addr;
    uint16_t port;
    bool iranDirect;
    bool direct;
  } cases[] = {
      {"198.51.100.7", 5227, true, false}, {"198.51.100.7", 5228, false, true},
      {"198.51.100.7", 5229, false, true}, {"2001:db8::1", 5230, false, true},
      {"198.51.100.7", 5231, false, false}, {"2.57.3.7", 443, true, true},
      {"2.57.3.7", 443, false, false},      {"2001:678:b0::1", 80, true, true},
      {"8.8.8.8", 443, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " " + std::to_string(c.port));
    EXPECT_EQ(directRoute(c.iranDirect, *base::IPAddr::Parse(c.addr), c.port), c.direct);
  }
}

// A server that records each stream's destination and then echoes it.
struct recordingServer {
  base::Queue<std::string> dests{16};
  testServer server{{}, [this](const std::shared_ptr<session::Stream>& st) {
                      dests.TryPush(st->Dest());
                      return false;
                    }};
};

// Direct dials: one end of a socket pair for the bridge, the other for the test.
struct directDials {
  struct served {
    std::string what;
    base::Socket peer;
  };
  base::Queue<served> got{16};
  base::Result<base::Socket> dial(std::string_view network, std::string_view address) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Errno(errno);
    got.TryPush(served{std::string(network) + " " + std::string(address), base::Socket(sv[1])});
    return base::Socket(sv[0]);
  }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct tunCase {
  const char* name;
  const char* server;  // the address the machine connects to
  uint16_t port;
  bool iranDirect;
  const char* direct;  // what DialDirect saw, or empty when the stream goes to the server
};

class EngineTUN : public ::testing::TestWithParam<tunCase> {};

TEST_P(EngineTUN, ConnectionsGoThroughTheSessionOrDirect) {
  const tunCase& c = GetParam();
  recordingServer rs;
  directDials direct;
  eventLog log;
  Options o = optionsFor(configFor(rs.server.tcpAddr(), rs.server.keys.Public, randomKeys()), log);
  o.IranDirect = c.iranDirect;
  o.DialDirect = [&direct](std::string_view n, std::string_view a) { return direct.dial(n, a); };
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  auto dev = std::make_shared<FakeDevice>();
  ASSERT_FALSE((*e)->ServeTUN(dev, 1500));

  TCPClient cl(*dev, ip("10.7.0.2"), 40100, ip(c.server), c.port);
  auto synack = cl.Handshake();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, SYN | ACK);
  if (*c.direct) {
    auto d = direct.got.PopUntil(base::Now() + 5s * kSlow);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->what, c.direct);
    EXPECT_FALSE(rs.dests.TryPop()) << "a direct destination also reached the server";
    cl.Send(text("direct"));
    std::string got(6, '\0');
    ASSERT_FALSE(d->peer.ReadFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, "direct");
    ASSERT_FALSE(d->peer.Write(text("back")));
    EXPECT_EQ(cl.Receive(4), text("back"));
    return;
  }
  auto dest = rs.dests.PopUntil(base::Now() + 5s * kSlow);
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, std::string(c.server) + ":" + std::to_string(c.port));
  cl.Send(text("through the tunnel"));
  EXPECT_EQ(cl.Receive(18), text("through the tunnel"));  // the server echoes
  EXPECT_FALSE(direct.got.TryPop());
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, EngineTUN,
    ::testing::Values(tunCase{"Tunnelled", "198.51.100.7", 443, false, ""},
                      tunCase{"IranianWithoutIranDirect", "2.57.3.7", 443, false, ""},
                      tunCase{"Port5229", "198.51.100.7", 5229, false, "tcp 198.51.100.7:5229"},
                      tunCase{"IranianWithIranDirect", "2.57.3.7", 443, true, "tcp 2.57.3.7:443"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::core
