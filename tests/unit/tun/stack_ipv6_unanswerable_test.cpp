// IPv6 packets that the bridge's stack has no address to answer from: error answers it cannot
// source, and the unspecified address as a destination. The interface has no IPv6 address, so
// each of these once made lwIP convert a missing source address (undefined behaviour that the
// sanitizer build reports) or take :: for one of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "relay.h"
#include "support/packets.h"
#include "support/poll_until.h"
#include "support/tcp_client.h"
#include "tun/stack.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

const base::IPAddr kClient = ip("fd00::2"), kServer = ip("2001:db8::1"), kUnspecified = ip("::");

// The stack still takes a new connection after the packets under test.
void expectStillAnswering(FakeDevice& dev, uint16_t port) {
  TCPClient cl(dev, kClient, port, kServer, 443);
  auto synack = cl.Handshake();
  ASSERT_TRUE(synack) << "the stack stopped answering";
  EXPECT_EQ(synack->flags, SYN | ACK);
}

struct ErrorCase {
  const char* name;
  uint8_t next;
  Bytes payload;
};

TEST(BridgeIPv6Unanswerable, PacketsCallingForAnICMPErrorAreDroppedWithoutOne) {
  const ErrorCase cases[] = {
      {"transport lwIP does not carry", 132, Bytes(8, 0)},
      // An unknown option whose type says: discard, and answer with a parameter problem.
      {"hop-by-hop option to answer", 0, {59, 0, 0x80, 0, 1, 2, 0, 0}},
      {"destination option to answer unless multicast", 60, {59, 0, 0xc0, 0, 1, 2, 0, 0}},
      // Routing headers with segments left: an odd length, and an unknown type.
      {"routing header of odd length", 43, [] {
         Bytes h(16, 0);
         h[0] = 59, h[1] = 1, h[2] = 0, h[3] = 1;
         return h;
       }()},
      {"routing header of unknown type", 43, {59, 0, 5, 1, 0, 0, 0, 0}},
      // A fragment with more to come whose payload is not a multiple of 8 bytes.
      {"fragment of uneven length", 44, {17, 0, 0, 1, 0, 0, 0, 9, 1, 2, 3}},
      {"hop-by-hop header not first", 60, {0, 0, 1, 4, 0, 0, 0, 0, 59, 0, 1, 4, 0, 0, 0, 0}},
  };
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    dev->Inject(ipPacket(kClient, kServer, c.next, c.payload));
    auto out = dev->Next(200ms);
    EXPECT_FALSE(out) << "the stack sent a packet of " << (out ? out->size() : 0) << " bytes";
  }
  expectStillAnswering(*dev, 40200);
}

TEST(BridgeIPv6Unanswerable, UnspecifiedDestinationIsNoOnesAddress) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  // A datagram to [::]:53 is not relayed; the same to a real address is (so the packet is one
  // the stack takes).
  dev->Inject(udpPacket(kClient, kUnspecified, 5353, 53, {1, 2, 3}));
  dev->Inject(udpPacket(kClient, kServer, 5354, 53, {1, 2, 3}));
  auto dialedReal = [&] {
    auto d = relay.Dialed();
    return std::find(d.begin(), d.end(), "udp:[2001:db8::1]:53") != d.end();
  };
  ASSERT_TRUE(testing::pollUntil(dialedReal, 5s, 5ms));
  // Each flow dials from a thread of its own: a dial for [::] may come just after.
  testing::pollUntil([&] { return relay.Dialed().size() > 1; }, 300ms, 5ms);
  EXPECT_EQ(relay.Dialed(), std::vector<std::string>{"udp:[2001:db8::1]:53"});
  // A SYN to [::]:443 gets no answer and leaves no connection behind (one with :: as its address
  // would be reset from no address when the stack closes).
  TCPClient cl(*dev, kClient, 40201, kUnspecified, 443);
  cl.SendSYN();
  EXPECT_FALSE(cl.Next(300ms));
  expectStillAnswering(*dev, 40202);
}

// The first fragment of a datagram to [::] is not held: were it held, the stack would, on giving
// the datagram up, look for a source address for its "time exceeded" answer and find none.
// Datagrams to a real address given up for room are answered from that address.
TEST(BridgeIPv6Unanswerable, FragmentToUnspecifiedDestinationIsNotHeldForReassembly) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  auto firstFragment = [](const base::IPAddr& dst, uint32_t id) {
    Bytes h{17, 0, 0, 1, 0, 0, 0, 0};  // offset 0, more to come
    put32(h, 4, id);
    h.resize(h.size() + 16, 0xab);
    return ipPacket(kClient, dst, 44, h);
  };
  dev->Inject(firstFragment(kUnspecified, 99));
  // More unfinished datagrams than the stack holds (128 buffers): the oldest are given up.
  constexpr int kHeld = 128, kSent = kHeld + 2;
  for (int i = 0; i < kSent; ++i) dev->Inject(firstFragment(kServer, 100 + i));
  int timeExceeded = 0;
  while (auto pkt = dev->Next(timeExceeded < kSent - kHeld ? 3s : 200ms)) {
    auto p = parse(*pkt);
    EXPECT_TRUE(p) << "not an IP packet";
    if (!p) continue;
    EXPECT_NE(p->src, kUnspecified);
    if (p->proto == 58 && p->payload.size() >= 8 && p->payload[0] == 3 && p->payload[1] == 1) {
      EXPECT_EQ(p->src, kServer);
      EXPECT_EQ(p->dst, kClient);
      ++timeExceeded;
    }
  }
  EXPECT_EQ(timeExceeded, kSent - kHeld) << "datagrams given up for room";
  expectStillAnswering(*dev, 40203);
}

}  // namespace
}  // namespace halvik::tun
