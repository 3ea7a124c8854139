// The TCP and UDP dialers, the socket hook, DialDirect and the UDP conn.
#include "socket_headers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/socket.h"
#include "support/loopback.h"
#include "support/raw_socket.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

using namespace std::chrono_literals;
using testing::UnansweredAddress;

// Installs a hook for the duration of a test.
class HookScope {
 public:
  // Protect is one global, and the destructor resets it to null rather than to an earlier hook, so
  // scopes must not nest. Whatever a hook captures by reference has to be declared before its
  // HookScope, so that it outlives the hook.
  explicit HookScope(ProtectFunc f) { Protect = std::move(f); }
  ~HookScope() { Protect = nullptr; }
};

TEST(Kind, Text) {
  struct Case {
    int value;
    const char* text;
  };
  // Only the value 1 reads as "datagram"; 2 and -1, which are outside the two kinds, fall back to
  // "stream".
  for (const Case& c : {Case{0, "stream"}, Case{1, "datagram"}, Case{2, "stream"}, Case{-1, "stream"}})
    EXPECT_STREQ(KindText(Kind(c.value)), c.text) << c.value;
}

TEST(UDP, FlowsDefaultToThree) {
  struct Case {
    int race, flows;
  };
  // A Race of 0 means unset and gives three flows, while 1 and 5 are taken as they are.
  for (const Case& c : {Case{0, 3}, Case{1, 1}, Case{5, 5}}) {
    UDP u;
    u.Race = c.race;
    EXPECT_EQ(u.Flows(), c.flows) << c.race;
  }
}

// Every dial of this package with the hook failing: nothing connects.
TEST(Protect, AFailingHookBlocksEveryDial) {
  // Both targets are really open, so without the hook these dials would have somewhere to go and
  // the failure must come from the hook.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto udpPeer = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(udpPeer.ok());
  const base::Error denied = base::New("protect: no interface");
  // The counter is atomic so that it stays right even if a dial calls the hook on another thread.
  std::atomic<int> calls{0};
  HookScope hook([&](uintptr_t) {
    calls++;
    return denied;
  });

  struct Case {
    const char* name;
    std::function<base::Error()> dial;
  };
  const Case cases[] = {
      {"TCP", [&] { TCP t; t.Addr = l->Addr(); return t.Dial(base::Context::Background()).error(); }},
      {"UDP", [&] { UDP u; u.Addr = udpPeer->LocalAddr(); return u.Dial(base::Context::Background()).error(); }},
      {"DialDirect tcp", [&] { return DialDirect("tcp", l->Addr()).error(); }},
      {"DialDirect udp", [&] { return DialDirect("udp", udpPeer->LocalAddr()).error(); }},
  };
  // Each way of dialling must call the hook exactly once, and the hook's own error must still be
  // found by Is inside whatever the dial wraps around it.
  for (const Case& c : cases) {
    int before = calls.load();
    base::Error err = c.dial();
    EXPECT_EQ(calls.load(), before + 1) << c.name;
    EXPECT_TRUE(base::Is(err, denied)) << c.name << ": " << err.text();
  }
  // A connection made in spite of the hook would be waiting in the listener's queue, so Accept has
  // to time out. This covers the two TCP dials.
  ASSERT_FALSE(l->SetDeadline(base::Now() + 50ms));
  EXPECT_TRUE(base::Is(l->Accept().error(), base::ErrDeadlineExceeded)) << "a dial reached the listener";
}

TEST(Protect, TheHookGetsAFreshUnconnectedSocket) {
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int type = 0, peerErr = 0;
  // The socket is examined inside the hook because by the time Dial returns it is connected.
  // ENOTCONN proves that the hook ran before the connect.
  HookScope hook([&](uintptr_t h) {
    int fd = int(h);
    socklen_t len = sizeof(type);
    getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len);
    peerErr = testing::PeerNameError(fd);
    // An empty Error lets the dial go on.
    return base::Error{};
  });
  TCP t;
  t.Addr = l->Addr();
  auto c = t.Dial(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(type, SOCK_STREAM);
  EXPECT_EQ(peerErr, ENOTCONN);
  EXPECT_TRUE(l->Accept().ok());

  // The address belongs to a TCP listener, but connecting a UDP socket sends nothing, so the dial
  // succeeds without a UDP receiver. The hook overwrites type with the new socket's type.
  auto d = DialDirect("udp", l->Addr());
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(type, SOCK_DGRAM);
}

TEST(Protect, UnsetHookDialsNormally) {
  // This test relies on no hook being left behind, which the reset in HookScope's destructor
  // ensures.
  ASSERT_FALSE(Protect);
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  TCP t;
  t.Addr = l->Addr();
  auto c = t.Dial(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto direct = DialDirect("tcp", l->Addr());
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->RemoteAddr(), l->Addr());
  // The address is a good one, so the network name alone causes the error, and the name appears in
  // it twice.
  auto bad = DialDirect("icmp", l->Addr());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "dial icmp: unknown network icmp");
}

TEST(TCP, LocalAddressIsBoundOnlyWhenItIsAnIP) {
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  struct Case {
    const char* local;
    const char* seenFrom;  // the source address the listener sees
  };
  for (const Case& c : {Case{"127.0.0.2", "127.0.0.2:"}, Case{"", "127.0.0.1:"},
                        Case{"localhost", "127.0.0.1:"}, Case{"127.0.0.2:80", "127.0.0.1:"}}) {
    TCP t;
    t.Addr = l->Addr();
    t.Local = c.local;
    auto conn = t.Dial(base::Context::Background());
    ASSERT_TRUE(conn.ok()) << c.local << ": " << conn.error().text();
    auto s = l->Accept();
    ASSERT_TRUE(s.ok());
    // Searching backwards from position 0 tests for a prefix. The source port varies, so the text
    // is compared only up to the colon.
    EXPECT_EQ(s->RemoteAddr().rfind(c.seenFrom, 0), 0u) << c.local << " -> " << s->RemoteAddr();
  }
}

TEST(TCP, DialHonoursCancellationAndDeadline) {
  UnansweredAddress hole;
  TCP t;
  t.Addr = hole.addr();

  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  // The task keeps its own copy of the context, while t is shared by reference and must not change
  // until get returns.
  auto pending = std::async(std::launch::async, [&, ctx = cancelled] { return t.Dial(ctx).error(); });
  // The pause lets the dial get as far as waiting for an answer, so cancel has to interrupt a dial
  // in progress.
  std::this_thread::sleep_for(30ms);
  cancel();
  base::Error err = pending.get();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.text();

  auto [timed, stop] = base::WithTimeout(base::Context::Background(), 60ms);
  base::Time start = base::Now();
  err = t.Dial(timed).error();
  stop();
  // A timeout of the context has its own error, ErrContextDeadline, distinct from the
  // ErrDeadlineExceeded of a socket deadline.
  EXPECT_TRUE(base::Is(err, base::ErrContextDeadline)) << err.text();
  EXPECT_LT(base::Now() - start, 3s);
}

// A UDP conn dialled from 127.0.0.2 and its peer, which has received the conn's first datagram.
class UDPConn : public ::testing::Test {
 protected:
  // UDP has no accept, so the conn sends three bytes first and the peer learns its address, with
  // the port the system chose, from that datagram. Tests that send to the conn need the address
  // kept in from.
  void SetUp() override {
    auto p = base::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(p.ok());
    peer = std::move(*p);
    UDP u;
    u.Addr = peer.LocalAddr();
    u.Local = "127.0.0.2";
    auto c = u.Dial(base::Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn = std::move(*c);
    ASSERT_FALSE(conn->WritePacket(Bytes{1, 2, 3}));
    uint8_t buf[64];
    auto n = peer.RecvFrom(buf, &from);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3u);
  }

  base::Socket peer;
  std::unique_ptr<Conn> conn;
  base::SockAddr from;  // the conn's address as the peer saw it
};

TEST_F(UDPConn, IsBoundToTheLocalAddress) {
  EXPECT_EQ(conn->kind(), Kind::Datagram);
  EXPECT_EQ(conn->MaxPacketSize(), 1350);
  EXPECT_EQ(conn->RemoteAddr(), peer.LocalAddr());
  EXPECT_EQ(from.String().rfind("127.0.0.2:", 0), 0u) << from.String();
}

TEST_F(UDPConn, PassesDatagramsAndDropsOversizedOnes) {
  Bytes oversized(3000, 0xEE), empty, small(1350, 0x11);
  // The 3000-byte datagram goes first, so a conn that passed it on, whole or cut, would make the
  // first read non-empty. The empty one after it must be kept and not mistaken for a drop.
  for (const Bytes* d : {&oversized, &empty, &small}) ASSERT_FALSE(peer.SendTo(*d, from));
  auto first = conn->ReadPacket();
  auto second = conn->ReadPacket();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->empty()) << "the oversized datagram was not dropped";
  EXPECT_EQ(*second, small);
  // The packet holds 1350 bytes but keeps the larger storage it was read into.
  EXPECT_GE(second->capacity(), 2048u);
}

TEST(UDP, WritePacketsKeepsEveryDatagramAndItsOrder) {
  auto peer = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(peer.ok());
  (void)peer->SetReadBuffer(4 << 20);
  (void)peer->SetReadDeadline(base::Now() + 5s);
  // A hundred datagrams of 1350 bytes, 135000 in all, are sent before the first is read, so the
  // peer asks for a large receive buffer.
  UDP u;
  u.Addr = peer->LocalAddr();
  auto c = u.Dial(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<size_t> hundredFull(100, 1350);  // beyond one segmented send, in count and bytes
  // A segmented send takes equal sizes with at most a shorter last one. In the first list 1350,
  // 1350, 500 can go together, but the next 1350 cannot join them; in the second, 100 cannot be
  // followed by 1350.
  for (const Case& c2 : {Case{"runs broken by size", {1350, 1350, 500, 1350, 1350, 1350, 20, 20, 1350}},
                         Case{"longer after shorter", {100, 1350, 1350}}, Case{"a hundred full", hundredFull},
                         Case{"empty ones", {0, 0, 5}}}) {
    std::vector<Bytes> sent;
    std::vector<std::span<const uint8_t>> parts;
    for (size_t i = 0; i < c2.sizes.size(); i++) {
      Bytes d(c2.sizes[i]);
      // Datagram 0 starts 0, 1, 2 and datagram 1 starts 13, 14, 15, so neighbours of equal size
      // still differ.
      for (size_t k = 0; k < d.size(); k++) d[k] = uint8_t(i * 13 + k);
      sent.push_back(std::move(d));
    }
    // The views are taken only once sent is complete, as they point into its elements.
    for (const auto& d : sent) parts.emplace_back(d);
    base::Error err = (*c)->WritePackets(parts);
    ASSERT_FALSE(err) << c2.name << ": " << err.text();
    for (size_t i = 0; i < sent.size(); i++) {
      Bytes in(2048);
      auto n = peer->Recv(in);
      ASSERT_TRUE(n.ok()) << c2.name << " datagram " << i << ": " << n.error().text();
      in.resize(*n);
      EXPECT_EQ(in, sent[i]) << c2.name << " datagram " << i;
    }
  }
}

TEST(UDP, DeadlineAndCloseWakeABlockedReader) {
  auto peer = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(peer.ok());
  for (bool byClose : {false, true}) {
    UDP u;
    u.Addr = peer->LocalAddr();
    auto c = u.Dial(base::Context::Background());
    ASSERT_TRUE(c.ok());
    // The thread uses a plain pointer; c owns the conn and lives until the end of the round, after
    // read.get has joined the read.
    Conn* conn = c->get();
    auto read = std::async(std::launch::async, [conn] { return conn->ReadPacket().error(); });
    std::this_thread::sleep_for(30ms);
    // Both calls come after the read has started: a new deadline must apply to a read already
    // waiting, just as Close must.
    ASSERT_FALSE(byClose ? conn->Close() : conn->SetDeadline(base::Now() + 10ms));
    base::Error err = read.get();
    EXPECT_TRUE(base::Is(err, byClose ? base::ErrClosed : base::ErrDeadlineExceeded)) << err.text();
  }
}

}  // namespace
}  // namespace halvik::transport
