// One handshake attempt against an in-memory server: success on both kinds of connection,
// repeats on datagrams, and every way it fails.
#include "session/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/handshake.h"
#include "support/mem_conn.h"
#include "support/shared_conn.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::memConn;

crypto::KeyPair pairOf(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv.fill(seed);
  return *crypto::KeyPairFromPrivate(priv);
}

class oneConnDialer : public transport::Dialer {
 public:
  explicit oneConnDialer(std::shared_ptr<transport::Conn> c) : conn_(std::move(c)) {}
  base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context&) const override {
    if (!conn_) return base::New("dial tcp: no route to host");
    return halvik::testing::sharedConn::of(conn_);
  }

 private:
  std::shared_ptr<transport::Conn> conn_;
};

// Answers the first message after ignoring `ignore` of them; counts what it received.
struct fakeServer {
  fakeServer(std::shared_ptr<memConn> end, int ignore, std::vector<uint8_t> helloBytes)
      : end_(std::move(end)) {
    thread_ = std::thread([this, ignore, helloBytes] {
      for (;;) {
        auto msg = end_->ReadPacket();
        if (!msg.ok()) return;
        if (received++ < ignore) continue;
        auto hs = crypto::NewServerHandshake(server, *msg);
        if (!hs.ok()) return;
        auto reply = hs->Reply(helloBytes);
        if (!reply.ok()) return;
        keys = reply->keys;
        end_->WritePacket(reply->Message);
        return;
      }
    });
  }
  ~fakeServer() {
    end_->Close();
    thread_.join();
  }
  crypto::KeyPair server = pairOf(0x42);
  std::atomic<int> received{0};
  crypto::Keys keys;
  std::shared_ptr<memConn> end_;
  std::thread thread_;
};

std::vector<uint8_t> acceptingHello() {
  hello h;
  h.window = 1 << 20;
  h.mode = modeNew;
  h.id.fill(7);
  h.secret.fill(8);
  return h.encode(true);
}

TEST(ClientHandshake, SucceedsOnBothKinds) {
  for (auto kind : {transport::Kind::Stream, transport::Kind::Datagram}) {
    SCOPED_TRACE(transport::KindText(kind));
    [&] {
      auto [client, serverEnd] = memConn::pipe(kind);
      fakeServer srv(serverEnd, 0, acceptingHello());
      oneConnDialer d(client);
      hello h;
      h.window = 8 << 20;
      auto r = clientHandshake(base::Context::Background(), d, srv.server.Public, pairOf(1), h,
                               Config{.HandshakeTimeout = 2s});
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->server.mode, modeNew);
      EXPECT_EQ(r->server.window, 1u << 20);
      EXPECT_EQ(r->server.id[0], 7);
      srv.thread_.join();
      srv.thread_ = std::thread([] {});
      // The keys of both ends match.
      std::vector<uint8_t> pkt;
      std::vector<uint8_t> payload = {1, 2, 3};
      r->keys.Seal(pkt, 5, payload);
      auto opened = srv.keys.Open(pkt);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(opened->Number, 5u);
      EXPECT_FALSE(client->closed());
    }();
  }
}

TEST(ClientHandshake, DatagramRepeatsTheFirstMessage) {
  auto [client, serverEnd] = memConn::pipe(transport::Kind::Datagram);
  fakeServer srv(serverEnd, 2, acceptingHello());
  auto kp = pairOf(1);
  auto start = crypto::NewClientHandshake(kp.Private, kp.Public, srv.server.Public, hello{.window = 1}.encode(false));
  ASSERT_TRUE(start.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto t0 = base::Now();
  auto reply = exchange(ctx, *client, start->Message, 10ms);
  cancel();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(srv.received.load(), 3);
  // Sent at 0, after jitter(10 ms) and after jitter(20 ms) more: at least 18 ms in all.
  EXPECT_GE(base::Now() - t0, 18ms);
  auto w = client->written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], w[2]);  // the same message every time
  EXPECT_TRUE(start->Handshake.Finish(*reply).ok());
}

TEST(ClientHandshake, Failures) {
  struct Case {
    const char* name;
    transport::Kind kind;
    bool dialFails;
    bool serverSilent;
    std::vector<uint8_t> serverHello;
    std::string want;
  } cases[] = {
      {"dial error unchanged", transport::Kind::Stream, true, false, {}, "dial tcp: no route to host"},
      // Depending on whether the read or the context notices the deadline first.
      {"datagram without reply", transport::Kind::Datagram, false, true, {}, "handshake: *context deadline exceeded"},
      {"stream without reply", transport::Kind::Stream, false, true, {}, "i/o timeout"},
      {"bad server hello", transport::Kind::Stream, false, false, {0x00, 0x02, 0x00}, "bad hello"},
      {"old version", transport::Kind::Datagram, false, false, {0x00, 0x01, 0x05}, "unsupported peer version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      auto [client, serverEnd] = memConn::pipe(c.kind);
      std::optional<fakeServer> srv;
      if (!c.serverSilent && !c.dialFails) srv.emplace(serverEnd, 0, c.serverHello);
      oneConnDialer d(c.dialFails ? nullptr : client);
      auto r = clientHandshake(base::Context::Background(), d, pairOf(0x42).Public, pairOf(1), hello{.window = 1},
                               Config{.HandshakeTimeout = 60ms});
      ASSERT_FALSE(r.ok()) << c.name;
      if (c.want.find('*') != std::string::npos) {
        EXPECT_TRUE(base::Is(r.error(), base::ErrContextDeadline)) << c.name;
        EXPECT_TRUE(r.error().text() == "handshake: context deadline exceeded" ||
                    r.error().text() == "handshake: no reply: context deadline exceeded")
            << c.name << ": " << r.error().text();
      } else {
        EXPECT_EQ(r.error().text(), c.want) << c.name;
      }
      if (!c.dialFails) {
        EXPECT_TRUE(client->closed()) << c.name;
      }
    }();
  }
}

// A datagram connection to a refused port: every read fails at once, every write succeeds.
class refusedConn : public transport::Conn {
 public:
  base::Error Close() override { return {}; }
  transport::Kind kind() const override { return transport::Kind::Datagram; }
  int MaxPacketSize() const override { return 1350; }
  base::Result<transport::Bytes> ReadPacket() override { return base::New("read udp: connection refused"); }
  std::string RemoteAddr() const override { return "127.0.0.1:9"; }
  base::Error SetDeadline(base::Time t) override {
    deadlines.push_back({base::Now(), t});
    return {};
  }
  base::Error WritePacket(std::span<const uint8_t>) override {
    ++writes;
    return {};
  }
  int writes = 0;
  std::vector<std::pair<base::Time, base::Time>> deadlines;  // (when set, deadline)
};

TEST(ClientHandshake, RefusedReadsResendUntilTheContextEnds) {
  refusedConn conn;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto r = exchange(ctx, conn, std::vector<uint8_t>{1});
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrContextDeadline)) << r.error().text();
  // Far more sends than doublings fit in a 64-bit nanosecond count; every deadline set before
  // the context's lies ahead of its send, and none is later than the context's.
  EXPECT_GT(conn.writes, 64);
  size_t behind = 0, beyond = 0;
  for (const auto& [at, deadline] : conn.deadlines) {
    if (at < ctx.Deadline() && deadline <= at) ++behind;
    if (deadline > ctx.Deadline()) ++beyond;
  }
  EXPECT_EQ(behind, 0u);
  EXPECT_EQ(beyond, 0u);
}

TEST(ClientHandshake, CancelledContextStopsRepeating) {
  auto [client, serverEnd] = memConn::pipe(transport::Kind::Datagram);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = exchange(ctx, *client, std::vector<uint8_t>{1}, 10ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "handshake: no reply: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_TRUE(client->written().empty());
}

}  // namespace
}  // namespace halvik::session
