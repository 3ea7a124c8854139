// Replayed first handshake messages against halvik-server: each would make a session that the
// replayer can never use. Until its client sends an authenticated packet such a session is a
// record without a thread of its own; the records are capped per client key and in all, expire
// at the handshake time-out, and leave running sessions, their transfers and new sessions
// intact.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/socket.h"
#include "crypto/handshake.h"
#include "local_services.h"
#include "process_usage.h"
#include "server_process.h"
#include "session/hello.h"
#include "session/race.h"
#include "session_client.h"
#include "support/slowdown.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<session::Session> udpSession(const testing::serverProcess& srv, const crypto::KeyPair& client) {
  return testing::connect(srv, "udp", client);
}

// Whether a new session of client comes up within a second.
bool sessionComesUp(const testing::serverProcess& srv, const std::string& transport, const crypto::KeyPair& client) {
  session::Config cfg;
  cfg.HandshakeTimeout = 1s;
  auto s = session::ClientMulti(base::Context::Background(), testing::dialsFor(srv, transport), srv.key.Public,
                                client, cfg);
  if (!s) return false;
  (*s)->Close();
  (*s)->waitTasks();
  return true;
}

// The most that a sampled value of the server reached while a sampler ran.
struct peaks {
  std::atomic<long> threads{0}, rss{0}, fds{0};
  std::atomic<bool> on{true};
  std::thread t;
  explicit peaks(pid_t pid)
      : t([this, pid] {
          while (on) {
            threads = std::max(threads.load(), testing::procThreads(pid));
            rss = std::max(rss.load(), testing::procStatus(pid, "VmRSS"));
            fds = std::max(fds.load(), testing::procDescriptors(pid));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  void stop() {
    on = false;
    if (t.joinable()) t.join();
  }
  ~peaks() { stop(); }
};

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

// Four first messages of each of n new clients, each sent twice from new source ports: four
// records per client.
void replayClients(const testing::serverProcess& srv, int n) {
  for (int k = 0; k < n; k++) {
    const crypto::KeyPair client = testing::randomKeyPair();
    for (int m = 0; m < 4; m++) replay(srv, firstMessage(srv, client), 2);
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

const std::string kCaps = R"("max_unconfirmed":48,"max_unconfirmed_per_key":4,"handshake_timeout_s":2,)";

TEST(ServerReplay, ReplayedFirstMessagesHoldNoThreadsAreCappedAndExpire) {
  testing::serverProcess srv("127.0.0.1:9", kCaps);
  ASSERT_FALSE(srv.udp.empty()) << srv.log();
  testing::upperService upper;
  auto legit = udpSession(srv, srv.client);
  ASSERT_TRUE(legit);
  // A session that sends nothing of its own after its start: the client's first probe
  // confirms it.
  auto idle = udpSession(srv, srv.client);
  ASSERT_TRUE(idle);
  std::this_thread::sleep_for(500ms);
  const long baseThreads = testing::procThreads(srv.pid), baseRSS = testing::procStatus(srv.pid, "VmRSS"),
             baseFDs = testing::procDescriptors(srv.pid);
  ASSERT_GT(baseThreads, 0);

  std::string body(4 << 20, 'x');
  for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i * 7 % 26);
  std::string want = body;
  for (char& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string wantDigest = testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
  const std::string abcDigest = testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>("ABC"), 3));

  // Another client's first message replayed 300 times, five more of its first messages 5
  // times each and ten more clients' messages, every copy from a new source port, while the
  // legitimate client's transfer runs. Copies of one message make one record.
  const crypto::KeyPair victim = testing::randomKeyPair();
  std::string digest;
  peaks peak(srv.pid);
  std::thread transfer([&] { digest = upperDigest(*legit, upper.addr(), body); });
  replay(srv, firstMessage(srv, victim), 300);
  for (int k = 0; k < 5; k++) replay(srv, firstMessage(srv, victim), 5);
  replayClients(srv, 10);
  // 44 records wait: a new session of a client still comes up, and carries bytes.
  auto fresh = udpSession(srv, srv.client);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(upperDigest(*fresh, upper.addr(), "abc"), abcDigest);
  // The replayed client's own new session finds its places taken until the records expire
  // (those of the first messages may have gone by now: the replay goes on).
  for (int k = 0; k < 4; k++) replay(srv, firstMessage(srv, victim), 3);
  const base::Time attacked = base::Now();
  EXPECT_FALSE(sessionComesUp(srv, "udp", victim));
  // Ten more clients fill the 48 places in all.
  replayClients(srv, 10);
  transfer.join();
  EXPECT_EQ(digest, wantDigest);
  std::this_thread::sleep_for(200ms);
  peak.stop();
  std::printf("server threads %ld, peak %ld; resident kB %ld, peak %ld; descriptors %ld, peak %ld\n", baseThreads,
              peak.threads.load(), baseRSS, peak.rss.load(), baseFDs, peak.fds.load());
  // A session with its tasks holds some four threads: 90 sessions would hold 360.
  EXPECT_LT(peak.threads - baseThreads, 16);
  EXPECT_LT(peak.fds - baseFDs, 16) << "an unconfirmed flow got a socket of its own";
  EXPECT_LT(peak.rss - baseRSS, 50 * 1024);

  const std::string capLog = srv.log();
  EXPECT_NE(capLog.find("sessions of client key " + base::EncodeBase64URL(victim.Public) +
                        " wait for its first packet: refusing"),
            std::string::npos)
      << capLog.substr(0, 4000);
  EXPECT_NE(capLog.find("48 sessions wait for their client's first packet: refusing"), std::string::npos);
  EXPECT_NE(capLog.find("first message of client key " + base::EncodeBase64URL(victim.Public) +
                        " answered before, again from"),
            std::string::npos);

  // The records go at the handshake time-out (2 s, checked every second), not the resume
  // time-out: the replayed client connects again.
  EXPECT_TRUE(testing::waitUntil(std::chrono::milliseconds(6s) * halvik::testing::kSlowdown,
                                 [&] { return sessionComesUp(srv, "udp", victim); }));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - attacked);
  EXPECT_LT(waited, std::chrono::milliseconds(5s) * halvik::testing::kSlowdown) << waited.count() << " ms";
  EXPECT_NE(srv.log().find("no packet from the client within 2s, closed"), std::string::npos);

  // The running sessions are untouched.
  EXPECT_EQ(upperDigest(*legit, upper.addr(), body), wantDigest);
  EXPECT_FALSE(idle->Done().IsSet()) << idle->Err().text();
  EXPECT_EQ(upperDigest(*idle, upper.addr(), "abc"), abcDigest);
  EXPECT_LE(testing::procThreads(srv.pid), baseThreads + 8);
  for (auto* s : {&idle, &fresh, &legit}) {
    (*s)->Close();
    (*s)->waitTasks();
  }
  EXPECT_TRUE(srv.alive());
  EXPECT_EQ(srv.stop(), 0) << srv.log().substr(0, 4000);
}

TEST(ServerReplay, ReplayedFirstMessagesOverTCPHoldNoThreads) {
  testing::serverProcess srv("127.0.0.1:9", kCaps);
  ASSERT_FALSE(srv.tcp.empty()) << srv.log();
  testing::upperService upper;
  std::this_thread::sleep_for(500ms);
  const long baseThreads = testing::procThreads(srv.pid), baseFDs = testing::procDescriptors(srv.pid);
  const crypto::KeyPair victim = testing::randomKeyPair();
  const std::vector<uint8_t> msg = firstMessage(srv, victim);
  std::vector<uint8_t> framed{uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  framed.insert(framed.end(), msg.begin(), msg.end());
  // 200 connections that each send the captured message and then hold the connection open,
  // and 100 that send nothing.
  peaks peak(srv.pid);
  std::vector<base::Socket> conns;
  for (int i = 0; i < 300; i++) {
    auto c = base::DialTCP(base::Context::Background(), srv.tcp);
    ASSERT_TRUE(c.ok()) << c.error().text();
    if (i < 200) c->Write(framed);
    conns.push_back(std::move(*c));
  }
  // Meanwhile a client connects over TCP and carries bytes.
  auto legit = testing::connect(srv, "tcp", srv.client);
  ASSERT_TRUE(legit);
  EXPECT_EQ(upperDigest(*legit, upper.addr(), "abc"),
            testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>("ABC"), 3)));
  std::this_thread::sleep_for(300ms);
  const long attackFDs = testing::procDescriptors(srv.pid);
  // The record of the replayed message keeps its connection; its copies are refused at once,
  // and the silent connections wait for their first message.
  EXPECT_NE(srv.log().find("first message of client key " + base::EncodeBase64URL(victim.Public) +
                           " answered before, again from"),
            std::string::npos);
  EXPECT_LT(peak.threads - baseThreads, 16) << "threads at the start: " << baseThreads;
  // Every held connection is closed at the handshake time-out.
  EXPECT_TRUE(testing::waitUntil(std::chrono::milliseconds(6s) * halvik::testing::kSlowdown,
                                 [&] { return testing::procDescriptors(srv.pid) <= baseFDs + 8; }))
      << "descriptors: " << testing::procDescriptors(srv.pid) << ", at the start " << baseFDs;
  peak.stop();
  std::printf("server threads %ld, peak %ld; descriptors %ld, %ld during the attack, peak %ld, %ld after\n",
              baseThreads, peak.threads.load(), baseFDs, attackFDs, peak.fds.load(),
              testing::procDescriptors(srv.pid));
  EXPECT_TRUE(sessionComesUp(srv, "tcp", victim));
  EXPECT_FALSE(legit->Done().IsSet()) << legit->Err().text();
  legit->Close();
  legit->waitTasks();
  for (auto& c : conns) c.Close();
  EXPECT_TRUE(srv.alive());
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace halvik::server
