// A device that segments TCP itself: the stack takes the machine's large TCP packets whole and
// sends large ones, each a valid packet, while a machine that asked for small segments and
// every device without the offload still get segments that fit the MTU.
#include <gtest/gtest.h>

#include "relay.h"
#include "tcp_client.h"
#include "tun/stack.h"

namespace halvik::tun {
namespace {

using namespace testpkt;

Bytes pattern(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 13 + i / 251);
  return d;
}

struct LargeCase {
  const char* name;
  const char* client;
  const char* server;
  size_t maxPacket;  // of the device
  uint16_t mss;      // announced by the machine
  size_t wantLargest;  // packets from the stack stay at or under this
  bool wantLarge;      // and some are above the MTU
};

class BridgeLarge : public ::testing::TestWithParam<LargeCase> {};

TEST_P(BridgeLarge, SegmentsBothWays) {
  const LargeCase& c = GetParam();
  auto dev = std::make_shared<FakeDevice>();
  dev->maxPacket = c.maxPacket;
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  TCPClient cl(*dev, ip(c.client), 40100, ip(c.server), 443);
  cl.mss = c.mss;
  auto synack = cl.Handshake();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, SYN | ACK);
  auto served = relay.Next();
  ASSERT_TRUE(served);

  // Toward the server: one packet of 30,000 bytes, as the machine's kernel hands it unsegmented
  // to a device that offloads (a device without offload never sees one; see the cases).
  if (c.maxPacket > 1500) {
    Bytes up = pattern(30000);
    cl.Send(up);
    Bytes got(up.size());
    ASSERT_FALSE(served->peer.ReadFull(got));
    EXPECT_TRUE(got == up);
  }

  // Toward the machine: what the server sends arrives intact, in packets of the sizes wanted,
  // each with a valid checksum.
  Bytes down = pattern(300000);
  ASSERT_FALSE(served->peer.Write(down));
  Bytes got;
  size_t largest = 0;
  uint32_t next = synack->seq + 1;
  while (got.size() < down.size()) {
    auto t = cl.Next();
    ASSERT_TRUE(t) << "after " << got.size() << " bytes";
    const Parsed& p = cl.LastPacket();
    size_t len = (p.version == 4 ? 20 : 40) + p.payload.size();
    largest = std::max(largest, len);
    EXPECT_EQ(transportChecksum(p.src, p.dst, 6, p.payload), 0) << "segment of " << len;
    if (t->seq != next || t->data.empty()) continue;
    got.insert(got.end(), t->data.begin(), t->data.end());
    next += static_cast<uint32_t>(t->data.size());
    TCPSeg ack;
    ack.sport = 40100;
    ack.dport = 443;
    ack.seq = cl.ISN() + 1 + (c.maxPacket > 1500 ? 30000 : 0);
    ack.ack = next;
    ack.flags = ACK;
    dev->Inject(tcpPacket(ip(c.client), ip(c.server), ack));
  }
  EXPECT_TRUE(got == down);
  EXPECT_LE(largest, c.wantLargest);
  EXPECT_EQ(largest > 1500, c.wantLarge) << "largest packet " << largest;
  EXPECT_FALSE((*stack)->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BridgeLarge,
    ::testing::Values(
        LargeCase{"offload4", "10.7.0.2", "198.51.100.7", 65535, 1460, 65535, true},
        LargeCase{"offload6", "fd00::2", "2001:db8::1", 65535, 1440, 65535, true},
        LargeCase{"offload_small_mss", "10.7.0.2", "198.51.100.7", 65535, 1000, 1040, false},
        LargeCase{"plain", "10.7.0.2", "198.51.100.7", 0, 1460, 1500, false},
        LargeCase{"plain6", "fd00::2", "2001:db8::1", 0, 1440, 1500, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The stack skips its own check of TCP and UDP checksums only for packets whose checksum the
// device made or checked; every other packet with a wrong checksum is dropped.
TEST(BridgeChecksums, CheckedOnlyWhereTheDeviceHasNot) {
  struct Case {
    const char* name;
    const char* client;
    const char* server;
    bool checked;
    bool answered;
  } cases[] = {
      {"ipv4 unchecked", "10.7.0.2", "198.51.100.7", false, false},
      {"ipv4 checked by the device", "10.7.0.2", "198.51.100.7", true, true},
      {"ipv6 unchecked", "fd00::2", "2001:db8::1", false, false},
      {"ipv6 checked by the device", "fd00::2", "2001:db8::1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = std::make_shared<FakeDevice>();
    dev->checked = c.checked;
    Relay relay;
    auto stack = Start(dev, relay.MakeConfig());
    ASSERT_TRUE(stack);
    Bytes syn = tcpPacket(ip(c.client), ip(c.server),
                          {.sport = 40200, .dport = 443, .seq = 5, .flags = SYN});
    size_t tcp = ip(c.client).is4() ? 20 : 40;
    syn[tcp + 16] ^= 0x5a;  // a wrong checksum
    dev->Inject(syn);
    bool answered = false;
    while (auto pkt = dev->Next(c.answered ? std::chrono::seconds(3) : std::chrono::milliseconds(300))) {
      auto p = parse(*pkt);
      if (p && p->proto == 6 && (parseTCP(p->payload).flags & SYN)) answered = true;
      if (answered) break;
    }
    EXPECT_EQ(answered, c.answered);
    (*stack)->Close();
  }
}

}  // namespace
}  // namespace halvik::tun
