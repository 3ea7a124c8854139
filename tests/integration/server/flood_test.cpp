// halvik-server under a bounded flood of bogus datagrams, half-open and garbage TCP
// connections keeps serving new sessions and their streams.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/rand.h"
#include "base/socket.h"
#include "local_services.h"
#include "server_process.h"
#include "session/race.h"
#include "support/race_tasks.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

std::string roundTrip(session::Session& s, const std::string& dest, const std::string& body) {
  auto st = s.OpenStream(dest);
  if (!st) return "open: " + st.error().text();
  (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  (*st)->CloseWrite();
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = (*st)->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.n == 0) break;
  }
  (*st)->Close();
  return out;
}

TEST(ServerFlood, KeepsServingThroughBogusTraffic) {
  testing::serverProcess srv;
  ASSERT_FALSE(srv.udp.empty()) << srv.log();
  testing::upperService upper;

  // Half-open connections that never send a byte, on the TCP and REALITY listeners.
  std::vector<base::Socket> idle;
  for (int i = 0; i < 300; ++i) {
    auto c = base::DialTCP(base::Context::Background(), i % 3 == 0 ? srv.reality : srv.tcp);
    ASSERT_TRUE(c.ok()) << c.error().text();
    idle.push_back(std::move(*c));
  }
  // Connections that send garbage frames and a torn length prefix.
  for (int i = 0; i < 50; ++i) {
    auto c = base::DialTCP(base::Context::Background(), srv.tcp);
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> junk(1 + base::FastRandN(3000));
    base::SecureRandom(junk);
    c->Write(junk);
    c->Close();
  }
  // Bogus datagrams from many source ports, on a thread of their own while we connect.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<base::Socket> socks;
    for (int i = 0; i < 32; ++i) socks.push_back(std::move(*base::DialUDP(base::Context::Background(), srv.udp)));
    std::vector<uint8_t> junk(1400);
    for (int n = 0; n < 40000 && flooding; ++n) {
      base::SecureRandom(junk);
      socks[n % socks.size()].Send(std::span(junk).first(1 + base::FastRandN(junk.size())));
    }
  });

  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    std::vector<session::Dial> dials;
    if (std::string(transport) == "udp") {
      auto d = std::make_shared<transport::UDP>();
      d->Addr = srv.udp;
      dials.push_back({d, "udp"});
    } else {
      auto d = std::make_shared<transport::TCP>();
      d->Addr = srv.tcp;
      dials.push_back({d, "tcp"});
    }
    session::Config cfg;
    cfg.HandshakeTimeout = 5s;
    auto s = session::ClientMulti(base::Context::Background(), dials, srv.key.Public, srv.client, cfg);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(roundTrip(**s, upper.addr(), "still here"), "STILL HERE");
    (*s)->Close();
    (*s)->waitTasks();
  }
  flooding = false;
  flood.join();
  EXPECT_TRUE(srv.alive());
  for (auto& c : idle) c.Close();
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

}  // namespace
}  // namespace halvik::server
