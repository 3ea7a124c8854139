// The poll loop that holds TCP connections up to their session's first packet: malformed or
// silent connections are closed without reaching the callback, a first message and the packet
// after it arrive whole however they are cut, and what follows them stays in the connection.
#include "server/stream_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/queue.h"
#include "base/rand.h"
#include "base/socket_stream.h"
#include "support/fixed_keys.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
constexpr auto keys = testing::fixedKeys;

std::vector<uint8_t> framed(std::span<const uint8_t> p) {
  std::vector<uint8_t> out{uint8_t(p.size() >> 8), uint8_t(p.size())};
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A gate fed from a loopback listener; connect() gives the client's end of a connection that
// the gate holds.
struct gateFixture {
  const crypto::KeyPair server = keys(1), client = keys(2);
  base::Listener ln = std::move(*base::ListenTCP("127.0.0.1:0"));
  std::atomic<int> firsts{0}, dropped{0};
  base::Queue<transport::Bytes> taken{8};
  base::Queue<std::shared_ptr<transport::Conn>> conns{8};
  std::unique_ptr<streamGate> gate;

  explicit gateFixture(size_t max = 8, base::Duration firstTimeout = 2s, base::Duration packetTimeout = 2s) {
    auto g = streamGate::Start(server, firstTimeout, max,
                               [this, packetTimeout](std::shared_ptr<transport::Conn> c, crypto::ServerHandshake&,
                                                     const std::vector<uint8_t>&) -> std::optional<streamGate::followUp> {
                                 firsts++;
                                 return streamGate::followUp{[this, c](transport::Bytes p) {
                                                               taken.TryPush(std::move(p));
                                                               conns.TryPush(c);
                                                             },
                                                             [this] { dropped++; }, base::Now() + packetTimeout};
                               });
    EXPECT_TRUE(g.ok());
    if (g.ok()) gate = std::move(*g);
  }
  base::Socket connect() {
    auto c = base::DialTCP(base::Context::Background(), ln.Addr());
    EXPECT_TRUE(c.ok());
    auto s = ln.Accept();
    EXPECT_TRUE(s.ok());
    if (s.ok()) gate->add(std::move(*s));
    return c.ok() ? std::move(*c) : base::Socket();
  }
  std::vector<uint8_t> firstMessage() {
    auto m = crypto::NewClientHandshake(client.Private, client.Public, server.Public, std::vector<uint8_t>{1});
    EXPECT_TRUE(m.ok());
    return m.ok() ? m->Message : std::vector<uint8_t>{};
  }
};

// Whether the gate closed the connection within limit (the client reads its end).
bool closedByGate(base::Socket& c, base::Duration limit) {
  c.SetReadDeadline(base::Now() + limit);
  uint8_t b[64];
  for (;;) {
    auto n = c.Read(b);
    if (n.ok()) continue;
    return !base::Is(n.error(), base::ErrDeadlineExceeded);
  }
}

TEST(StreamGate, MalformedOrSilentConnectionsAreClosedUnseen) {
  gateFixture f(8, 500ms);
  std::vector<uint8_t> junk(100);
  base::SecureRandom(junk);
  std::vector<uint8_t> tooLong{0x10, 0x01};  // 4,097 bytes: no first message is that long
  tooLong.resize(2 + 4097, 0);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool endAfter;
  } cases[] = {
      {"zero length", {0, 0}, false},
      {"first message too long", tooLong, false},
      {"not a handshake", framed(junk), false},
      {"ends inside the length", {0x00}, true},
      {"ends inside the message", {0x00, 0x60, 1, 2, 3}, true},
      {"silent", {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Socket c = f.connect();
    if (!tc.bytes.empty()) EXPECT_FALSE(c.Write(tc.bytes));
    if (tc.endAfter) c.CloseWrite();
    EXPECT_TRUE(closedByGate(c, 3s));
    c.Close();
  }
  EXPECT_EQ(f.firsts.load(), 0);
  for (int i = 0; i < 100 && f.gate->held() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.gate->held(), 0u);
}

// The first message sent a byte at a time, then the packet after it in one write with another
// packet behind: the callback sees the message, take sees exactly the packet, and the packet
// behind it is the connection's next.
TEST(StreamGate, PacketsArriveWholeAndWhatFollowsStaysInTheConnection) {
  gateFixture f;
  base::Socket c = f.connect();
  for (uint8_t b : framed(f.firstMessage())) {
    ASSERT_FALSE(c.Write(std::span(&b, 1)));
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 200 && f.firsts.load() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.firsts.load(), 1);
  const std::vector<uint8_t> packet(3000, 0x5a), behind{7, 7, 7};
  std::vector<uint8_t> both = framed(packet);
  for (uint8_t b : framed(behind)) both.push_back(b);
  ASSERT_FALSE(c.Write(both));
  auto got = f.taken.PopUntil(base::Now() + 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, packet);
  auto conn = f.conns.PopUntil(base::Now() + 2s);
  ASSERT_TRUE(conn.has_value());
  (*conn)->SetDeadline(base::Now() + 2s);
  auto next = (*conn)->ReadPacket();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(*next, behind);
  for (int i = 0; i < 100 && f.gate->held() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.gate->held(), 0u) << "the gate still counts a connection it handed over";
  EXPECT_EQ(f.dropped.load(), 0);
  (*conn)->Close();
}

// After the first message: a packet that does not come in time, the client's end, or a
// packet longer than the framing allows each close the connection and report the drop.
TEST(StreamGate, WaitingForThePacketEndsInADrop) {
  gateFixture f(8, 2s, 500ms);
  const struct {
    const char* name;
    std::vector<uint8_t> after;
    bool endAfter;
  } cases[] = {
      {"no packet in time", {}, false},
      {"client ends", {}, true},
      {"packet too long", {0xff, 0xff}, false},
  };
  int want = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Socket c = f.connect();
    EXPECT_FALSE(c.Write(framed(f.firstMessage())));
    for (int i = 0; i < 200 && f.firsts.load() == want; i++) std::this_thread::sleep_for(10ms);
    if (!tc.after.empty()) EXPECT_FALSE(c.Write(tc.after));
    if (tc.endAfter) c.CloseWrite();
    EXPECT_TRUE(closedByGate(c, 3s));
    want++;
    for (int i = 0; i < 200 && f.dropped.load() < want; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.dropped.load(), want);
    c.Close();
  }
  EXPECT_FALSE(f.taken.TryPop().has_value());
}

TEST(StreamGate, ConnectionsPastTheCapAreClosedAtOnce) {
  gateFixture f(2);
  base::Socket a = f.connect(), b = f.connect(), c = f.connect();
  EXPECT_TRUE(closedByGate(c, 1s));
  EXPECT_FALSE(closedByGate(a, 200ms));
  EXPECT_EQ(f.gate->held(), 2u);
  f.gate->Close();
  EXPECT_TRUE(closedByGate(a, 1s));
  EXPECT_TRUE(closedByGate(b, 1s));
  EXPECT_EQ(f.gate->held(), 0u);
}

// A connection whose reader holds bytes that arrived before the gate took it (as a TLS layer
// holds the records read with its handshake), handing them out a few at a time.
struct bufferedReader final : transport::ReadyReader {
  base::Socket* s = nullptr;
  std::vector<uint8_t> held;
  int ReadyFd() const override { return s->fd(); }
  base::Result<size_t> ReadReady(std::span<uint8_t> buf, bool readable) override {
    if (held.empty()) return readable ? s->Read(buf) : base::Result<size_t>(size_t{0});
    const size_t n = std::min<size_t>({buf.size(), held.size(), 3});
    std::copy_n(held.begin(), n, buf.begin());
    held.erase(held.begin(), held.begin() + long(n));
    return n;
  }
};

struct readerConn {
  base::Socket client;
  std::shared_ptr<transport::Conn> conn;
  std::unique_ptr<bufferedReader> reader = std::make_unique<bufferedReader>();
};

readerConn connectWithReader(gateFixture& f, std::vector<uint8_t> held) {
  readerConn r;
  auto c = base::DialTCP(base::Context::Background(), f.ln.Addr());
  auto s = f.ln.Accept();
  EXPECT_TRUE(c.ok() && s.ok());
  if (!c.ok() || !s.ok()) return r;
  r.client = std::move(*c);
  auto stream = std::make_unique<base::SocketStream>(std::move(*s));
  r.reader->s = &stream->socket();
  r.reader->held = std::move(held);
  r.conn = transport::NewTCPConn(std::move(stream));
  return r;
}

// The first message and the packet after it, already in the reader when the gate takes the
// connection, reach the callbacks although the socket never becomes readable.
TEST(StreamGate, BytesTheReaderHoldsAreTakenWithoutWaitingForTheSocket) {
  gateFixture f;
  const std::vector<uint8_t> packet(100, 0x33);
  std::vector<uint8_t> both = framed(f.firstMessage());
  for (uint8_t b : framed(packet)) both.push_back(b);
  readerConn r = connectWithReader(f, both);
  ASSERT_TRUE(r.conn);
  f.gate->add(r.conn, *r.reader, base::Now() + 2s);
  auto got = f.taken.PopUntil(base::Now() + 1s);
  f.gate->Close();  // done with the reader before it goes
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, packet);
  EXPECT_EQ(f.firsts.load(), 1);
  r.conn->Close();
}

// A connection added with its own time limit is closed when that limit passes, not at the
// gate's first time-out.
TEST(StreamGate, AConnectionAddedWithALimitIsClosedAtThatLimit) {
  gateFixture f(8, 30s);
  readerConn r = connectWithReader(f, {});
  ASSERT_TRUE(r.conn);
  const base::Time start = base::Now();
  f.gate->add(r.conn, *r.reader, start + 300ms);
  EXPECT_TRUE(closedByGate(r.client, 5s));
  EXPECT_GE(base::Now() - start, 250ms);
  EXPECT_LT(base::Now() - start, 2s);
  EXPECT_EQ(f.firsts.load(), 0);
  f.gate->Close();  // done with the reader before it goes
}

}  // namespace
}  // namespace halvik::server
