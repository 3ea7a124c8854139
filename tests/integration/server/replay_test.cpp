// Replayed first handshake messages against halvik-server: each would make a session that the
// replayer can never use. They are capped per client key and in all, hold the server's threads
// only until the handshake time-out, and leave a running session's transfer intact.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/socket.h"
#include "crypto/handshake.h"
#include "local_services.h"
#include "process_usage.h"
#include "server_process.h"
#include "session/hello.h"
#include "session/race.h"
#include "support/slowdown.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<session::Session> udpSession(const testing::serverProcess& srv, const crypto::KeyPair& client) {
  auto d = std::make_shared<transport::UDP>();
  d->Addr = srv.udp;
  session::Config cfg;
  cfg.HandshakeTimeout = 5s;
  auto s = session::ClientMulti(base::Context::Background(), {{d, "udp"}}, srv.key.Public, client, cfg);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : nullptr;
}

// The first handshake message of a new session for client, as a replayer captured it.
std::vector<uint8_t> firstMessage(const testing::serverProcess& srv, const crypto::KeyPair& client) {
  session::hello h;
  h.window = 1 << 20;
  h.mode = session::modeNew;
  auto start = crypto::NewClientHandshake(client.Private, client.Public, srv.key.Public, h.encode(false));
  EXPECT_TRUE(start.ok());
  return start.ok() ? start->Message : std::vector<uint8_t>{};
}

// Sends msg once from each of n fresh source ports.
void replay(const testing::serverProcess& srv, const std::vector<uint8_t>& msg, int n) {
  for (int i = 0; i < n; i++) {
    auto sock = base::DialUDP(base::Context::Background(), srv.udp);
    ASSERT_TRUE(sock.ok()) << sock.error().text();
    sock->Send(msg);
    sock->Close();
  }
}

// Sends body through the upper-casing service and returns the SHA-256 of the answer.
std::string upperDigest(session::Session& s, const std::string& dest, const std::string& body) {
  auto st = s.OpenStream(dest);
  if (!st) return "open: " + st.error().text();
  (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  (*st)->CloseWrite();
  std::vector<uint8_t> got, buf(65536);
  for (;;) {
    auto r = (*st)->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(r.n));
    if (r.n == 0) break;
  }
  (*st)->Close();
  return testing::sha256Hex(got);
}

TEST(ServerReplay, ReplayedFirstMessagesAreCappedAndExpire) {
  testing::serverProcess srv("127.0.0.1:9", R"("max_unconfirmed":16,"max_unconfirmed_per_key":4,)");
  ASSERT_FALSE(srv.udp.empty()) << srv.log();
  testing::upperService upper;
  auto legit = udpSession(srv, srv.client);
  ASSERT_TRUE(legit);
  // A session that sends nothing of its own: the server's probe, which the client acknowledges,
  // confirms it all the same.
  auto idle = udpSession(srv, srv.client);
  ASSERT_TRUE(idle);
  std::this_thread::sleep_for(1500ms);  // both are confirmed
  const long baseThreads = testing::procThreads(srv.pid);
  ASSERT_GT(baseThreads, 0);

  std::string body(4 << 20, 'x');
  for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i * 7 % 26);
  std::string want = body;
  for (char& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string wantDigest = testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>(want.data()), want.size()));

  // The legitimate client's transfer runs while its first message is replayed 300 times and
  // 40 other clients' messages 5 times each, every copy from a new source port.
  std::string digest;
  std::thread transfer([&] { digest = upperDigest(*legit, upper.addr(), body); });
  long peak = 0, peakRSS = 0;
  const long baseRSS = testing::procStatus(srv.pid, "VmRSS");
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, testing::procThreads(srv.pid));
      peakRSS = std::max(peakRSS, testing::procStatus(srv.pid, "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });
  replay(srv, firstMessage(srv, srv.client), 300);
  for (int k = 0; k < 40; k++) replay(srv, firstMessage(srv, testing::randomKeyPair()), 5);
  transfer.join();
  EXPECT_EQ(digest, wantDigest);

  // At most 16 unconfirmed sessions at a time, a handful of threads each; without the caps
  // 500 sessions would hold some 2,000 threads.
  EXPECT_LT(peak - baseThreads, 16 * 6 + 20) << "threads at the start: " << baseThreads;
  // Unconfirmed sessions end after the handshake time-out (10 s), not the resume time-out.
  const bool settled = testing::waitUntil(std::chrono::milliseconds(25s) * halvik::testing::kSlowdown,
                                          [&] { return testing::procThreads(srv.pid) <= baseThreads + 2; });
  sampling = false;
  sampler.join();
  EXPECT_TRUE(settled) << "threads: " << testing::procThreads(srv.pid) << ", at the start " << baseThreads;
  std::printf("server threads: %ld at the start, %ld at the peak, %ld after; resident kB %ld, %ld, %ld\n",
              baseThreads, peak, testing::procThreads(srv.pid), baseRSS, peakRSS,
              testing::procStatus(srv.pid, "VmRSS"));

  const std::string log = srv.log();
  EXPECT_NE(log.find("sessions of client key " + base::EncodeBase64URL(srv.client.Public) +
                     " wait for its first packet: refusing"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_NE(log.find("16 sessions wait for their client's first packet: refusing"), std::string::npos);
  EXPECT_NE(log.find("no packet from the client within 10s, closed"), std::string::npos);

  // The legitimate session is still there and a new one comes up.
  EXPECT_EQ(upperDigest(*legit, upper.addr(), body), wantDigest);
  auto fresh = udpSession(srv, srv.client);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(upperDigest(*fresh, upper.addr(), "abc"), testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>("ABC"), 3)));
  EXPECT_FALSE(idle->Done().IsSet()) << idle->Err().text();
  EXPECT_EQ(upperDigest(*idle, upper.addr(), "abc"), testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>("ABC"), 3)));
  idle->Close();
  idle->waitTasks();
  fresh->Close();
  fresh->waitTasks();
  legit->Close();
  legit->waitTasks();
  EXPECT_TRUE(srv.alive());
  EXPECT_EQ(srv.stop(), 0) << log.substr(0, 4000);
}

TEST(ServerReplay, ReplayedFirstMessagesOverTCPAreCappedToo) {
  testing::serverProcess srv("127.0.0.1:9", R"("max_unconfirmed":16,"max_unconfirmed_per_key":4,)");
  ASSERT_FALSE(srv.tcp.empty()) << srv.log();
  std::this_thread::sleep_for(500ms);
  const long baseThreads = testing::procThreads(srv.pid);
  const std::vector<uint8_t> msg = firstMessage(srv, srv.client);
  std::vector<uint8_t> framed{uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  framed.insert(framed.end(), msg.begin(), msg.end());
  // 200 connections that each send the captured message and then hold the connection open.
  std::vector<base::Socket> conns;
  long peak = 0;
  for (int i = 0; i < 200; i++) {
    auto c = base::DialTCP(base::Context::Background(), srv.tcp);
    ASSERT_TRUE(c.ok()) << c.error().text();
    c->Write(framed);
    conns.push_back(std::move(*c));
    if (i % 20 == 0) peak = std::max(peak, testing::procThreads(srv.pid));
  }
  std::this_thread::sleep_for(500ms);
  peak = std::max(peak, testing::procThreads(srv.pid));
  std::printf("server threads: %ld at the start, %ld at the peak\n", baseThreads, peak);
  // Four sessions, and handshake threads that end as soon as their connection is refused;
  // without the caps each of the 200 connections would keep a session of four threads.
  EXPECT_LT(peak - baseThreads, 150) << "threads at the start: " << baseThreads;
  EXPECT_NE(srv.log().find("wait for its first packet: refusing"), std::string::npos);
  EXPECT_TRUE(testing::waitUntil(std::chrono::milliseconds(25s) * halvik::testing::kSlowdown,
                                 [&] { return testing::procThreads(srv.pid) <= baseThreads + 2; }))
      << "threads: " << testing::procThreads(srv.pid) << ", at the start " << baseThreads;
  for (auto& c : conns) c.Close();
  EXPECT_TRUE(srv.alive());
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace halvik::server
