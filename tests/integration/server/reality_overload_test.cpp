// Many idle connections on halvik-server's REALITY listener: it stops accepting at its
// connection cap instead of spending a thread or two on each, and once they are gone it relays
// a visitor to the real site byte for byte and lets clients in again.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/rand.h"
#include "base/socket.h"
#include "process_usage.h"
#include "server_process.h"
#include "session/race.h"
#include "support/slowdown.h"
#include "support/tcp_service.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

// The site that REALITY imitates: sends back whatever its visitors send.
class echoSite {
 public:
  std::string addr() const { return svc_.addr(); }

 private:
  halvik::testing::tcpService svc_{[](base::Socket& s) {
    std::vector<uint8_t> buf(16384);
    for (auto n = s.Read(buf); n; n = s.Read(buf))
      if (s.Write(std::span(buf).first(*n))) break;
  }};
};

TEST(ServerRealityOverload, IdleConnectionsPauseAcceptingAndVisitorsStillReachTheSite) {
  echoSite site;
  testing::serverProcess srv(site.addr(), "", R"("max_connections":32,)");
  ASSERT_FALSE(srv.reality.empty()) << srv.log();
  const long baseThreads = testing::procThreads(srv.pid), baseFds = testing::procDescriptors(srv.pid);

  std::vector<base::Socket> idle;
  for (int i = 0; i < 200; i++) {
    auto c = base::DialTCP(base::Context::Background(), srv.reality);
    ASSERT_TRUE(c.ok()) << "connection " << i << ": " << c.error().text();
    idle.push_back(std::move(*c));
  }
  ASSERT_TRUE(testing::waitUntil(5s, [&] {
    return srv.log().find("reality server: 32 connections open, accepting paused") != std::string::npos;
  })) << srv.log().substr(0, 4000);
  const long peakThreads = testing::procThreads(srv.pid), peakFds = testing::procDescriptors(srv.pid);
  std::printf("server threads %ld, descriptors %ld with 200 idle connections (%ld, %ld before)\n", peakThreads,
              peakFds, baseThreads, baseFds);
  EXPECT_LE(peakThreads, baseThreads + 32 * 2 + 8);
  EXPECT_LE(peakFds, baseFds + 32 * 4 + 8);  // a socket and its wake-up descriptors

  for (auto& c : idle) c.Close();
  EXPECT_TRUE(testing::waitUntil(10s * halvik::testing::kSlowdown, [&] {
    return testing::procThreads(srv.pid) <= baseThreads && testing::procDescriptors(srv.pid) <= baseFds;
  })) << "threads " << testing::procThreads(srv.pid) << ", descriptors " << testing::procDescriptors(srv.pid);

  // A visitor without the key gets the site's bytes: here its own, back unchanged.
  std::vector<uint8_t> sent(256 << 10);
  base::SecureRandom(sent);
  sent[0] = 0x16;  // a TLS handshake record header, as a browser's first bytes begin
  auto v = base::DialTCP(base::Context::Background(), srv.reality);
  ASSERT_TRUE(v.ok());
  std::thread writer([&] { v->Write(sent); });
  std::vector<uint8_t> got(sent.size());
  v->SetReadDeadline(base::Now() + 10s);
  size_t have = 0;
  while (have < got.size()) {
    auto n = v->Read(std::span(got).subspan(have));
    if (!n) break;
    have += *n;
  }
  writer.join();
  v->Close();
  EXPECT_EQ(have, sent.size());
  EXPECT_EQ(testing::sha256Hex(got), testing::sha256Hex(sent));

  // And a client with the key gets its session.
  auto d = std::make_shared<transport::Reality>();
  d->Addr = srv.reality;
  d->ServerName = "www.example.com";
  d->PublicKey = transport::Bytes(srv.realityKey.Public.begin(), srv.realityKey.Public.end());
  d->ShortID = {0x12, 0x34};
  session::Config cfg;
  cfg.HandshakeTimeout = 5s;
  auto s = session::ClientMulti(base::Context::Background(), {{d, "reality"}}, srv.key.Public, srv.client, cfg);
  ASSERT_TRUE(s.ok()) << s.error().text();
  (*s)->Close();
  (*s)->waitTasks();
  EXPECT_EQ(srv.stop(), 0) << srv.log().substr(0, 4000);
}

}  // namespace
}  // namespace halvik::server
