// The bridge's loops and lifecycle with a fake device, and pings through it.
#include <gtest/gtest.h>

#include <thread>

#include "support/packets.h"
#include "relay.h"
#include "support/tcp_client.h"
#include "tun/stack.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

// Multiplying by the odd number 7 gives 256 different values before any repeats (3, 10, 17, ...),
// so each byte of the 56- and 100-byte pings is unique and a shifted payload cannot match.
Bytes pattern(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}

// Skips packets that do not parse or are not ICMP for IPv4 (protocol 1). The deadline is fixed at
// the start, so skipped packets do not lengthen the wait.
std::optional<Parsed> nextICMP(FakeDevice& dev, base::Duration wait = 3s) {
  auto until = base::Now() + wait;
  while (base::Now() < until) {
    auto pkt = dev.Next(until - base::Now());
    if (!pkt) break;
    if (auto p = parse(*pkt); p && p->proto == 1) return p;
  }
  return std::nullopt;
}

TEST(BridgePing, EchoRequestTravelsAsFrameAndReplyIsBuilt) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  Bytes data = pattern(56);
  dev->Inject(ipPacket(ip("10.7.0.2"), ip("192.0.2.1"), 1, icmpMessage(8, 0x1234, 7, data)));
  auto served = relay.Next();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->destination, "icmp:192.0.2.1");
  Bytes frame(60);
  ASSERT_FALSE(served->peer.ReadFull(frame));
  // The frame is a 2-byte length, the 2-byte sequence number and the data. The length counts what
  // follows it: 2 + 56 = 58, so 60 bytes in all. The identifier 0x1234 is not in it.
  Bytes want{0x00, 58, 0x00, 0x07};
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(frame, want);

  // Has to come before the server writes its answer; later a reply made by the stack could not be
  // told from the relayed one.
  EXPECT_FALSE(dev->Next(100ms)) << "the stack answered the request itself";
  ASSERT_FALSE(served->peer.Write(want));  // the server answers with the same frame
  auto pkt = dev->Next(3s);
  ASSERT_TRUE(pkt);
  // 20 bytes of IPv4 header, 8 of ICMP header and 56 of data.
  ASSERT_EQ(pkt->size(), 84u);
  // A sum taken over data that includes its own correct checksum comes out as 0, so no expected
  // value is needed.
  EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(pkt->data(), 20)), 0) << "header checksum";
  EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(pkt->data() + 20, 64)), 0) << "icmp checksum";
  auto p = parse(*pkt);
  EXPECT_EQ(p->src, ip("192.0.2.1"));
  EXPECT_EQ(p->dst, ip("10.7.0.2"));
  EXPECT_EQ(p->payload[0], 0);  // echo reply
  // The frame carried no identifier, so the bridge must have kept the one from the request and put
  // it back. Without it the pinging program would not recognise the reply.
  EXPECT_EQ(get16(p->payload, 4), 0x1234);
  EXPECT_EQ(get16(p->payload, 6), 7);
  EXPECT_EQ(Bytes(p->payload.begin() + 8, p->payload.end()), data);
}

TEST(BridgePing, FragmentedEchoRequestGoesToTheStack) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  Bytes msg = icmpMessage(8, 0x4242, 1, pattern(100));
  // The message is 8 + 100 = 108 bytes, cut into 64 and 44. Fragment offsets count units of 8
  // bytes, so the cut has to fall on a multiple of 8.
  Bytes first(msg.begin(), msg.begin() + 64), rest(msg.begin() + 64, msg.end());
  // 0x2000 is the "more fragments" flag with offset 0. The second fragment has the flag clear and
  // offset 64 / 8 = 8; the shared id 9 joins the two.
  dev->Inject(ipPacket(ip("10.7.0.2"), ip("192.0.2.9"), 1, first, {.id = 9, .fragField = 0x2000}));
  dev->Inject(ipPacket(ip("10.7.0.2"), ip("192.0.2.9"), 1, rest, {.id = 9, .fragField = 64 / 8}));
  // The stack reassembles the request and answers it itself, from the pinged address.
  auto reply = nextICMP(*dev);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, ip("192.0.2.9"));
  EXPECT_EQ(reply->payload[0], 0);
  EXPECT_EQ(get16(reply->payload, 4), 0x4242);
  EXPECT_TRUE(relay.Dialed().empty()) << "the echo proxy did not take it";
}

TEST(BridgeMalformed, TruncatedIPv6ExtensionHeadersAreDropped) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  // Hop-by-hop, routing, fragment and destination options headers cut short of their 8 bytes
  // (a sanitizer build reports any read past the packet).
  for (uint8_t next : {0, 43, 44, 60})
    for (size_t len : {0, 1, 2, 7}) dev->Inject(ipPacket(ip("fd00::2"), ip("2001:db8::1"), next, Bytes(len, 0)));
  // Dropping is checked indirectly: after the 16 short packets a new IPv6 connection must still
  // get its SYN-ACK.
  TCPClient cl(*dev, ip("fd00::2"), 40100, ip("2001:db8::1"), 443);
  auto synack = cl.Handshake();
  ASSERT_TRUE(synack) << "the stack stopped answering";
  EXPECT_EQ(synack->flags, SYN | ACK);
}

TEST(BridgeMalformed, IPv6OptionWhoseLengthLiesPastTheHeaderIsDropped) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  // An 8-byte options header whose last byte starts an option with a length byte: PadN, and an
  // unknown type that the receiver is told to skip. The packet ends with the header, so the
  // length byte would be read from past the packet's buffer.
  for (uint8_t next : {0, 60})
    for (uint8_t type : {1, 0x1e}) {
      // 59 means that no header follows, and the length 0 means 8 bytes in total. Bytes 2 to 6 are
      // five Pad1 options, which leaves the last type at byte 7 and its length byte at 8, just
      // outside. The top two bits of 0x1e are zero, the code for skipping an unknown option.
      Bytes hdr{59, 0, 0, 0, 0, 0, 0, type};
      dev->Inject(ipPacket(ip("fd00::2"), ip("2001:db8::1"), next, hdr));
    }
  // A 48-byte packet found by fuzzing: hop-by-hop header, Pad1 run, PadN in its last byte.
  dev->Inject(Bytes{0x60, 0x00, 0x00, 0x05, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x6d, 0x02, 0x6f, 0xcc, 0x00, 0x00, 0x00, 0x05, 0x00, 0x08,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x6f, 0x00, 0x00, 0x00, 0x02, 0x6f, 0x40,
                    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
  TCPClient cl(*dev, ip("fd00::2"), 40101, ip("2001:db8::1"), 443);
  auto synack = cl.Handshake();
  ASSERT_TRUE(synack) << "the stack stopped answering";
  EXPECT_EQ(synack->flags, SYN | ACK);
}

TEST(BridgeLifecycle, CloseTwiceClosesTheDeviceAndReturnsNoError) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  EXPECT_FALSE((*stack)->Close());
  EXPECT_TRUE(dev->closed());
  // A second Close must be harmless, so callers need not track whether the stack was closed
  // already.
  EXPECT_FALSE((*stack)->Close());
}

TEST(BridgeLifecycle, OneStackPerProcessAndAnotherAfterClose) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto first = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(first);
  // Has a device of its own, so the refusal can come only from the stack that is already running.
  auto second = Start(std::make_shared<FakeDevice>(), relay.MakeConfig());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "tun: another stack is running in this process");
  (*first)->Close();
  // The variable first still holds its stack here, so it is Close, not destruction, that gives the
  // place back.
  auto third = Start(std::make_shared<FakeDevice>(), relay.MakeConfig());
  EXPECT_TRUE(third);
}

TEST(BridgeLifecycle, StartWithoutDialFails) {
  auto dev = std::make_shared<FakeDevice>();
  auto stack = Start(dev, Config{});
  ASSERT_FALSE(stack);
  EXPECT_EQ(stack.error().text(), "tun: config has no Dial");
  Relay relay;
  // Starts on the same device: the failed attempt must neither have closed it nor have kept the
  // one place for a stack in this process.
  EXPECT_TRUE(Start(dev, relay.MakeConfig())) << "nothing was left taken";
}

TEST(BridgeLifecycle, DeviceFailureEndsTheLoopsAndCloseDoesNotBlock) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  dev->FailReads();
  // Gives the loops time to see the failure and end, so that Close finds them already gone.
  std::this_thread::sleep_for(20ms);
  auto start = base::Now();
  EXPECT_FALSE((*stack)->Close());
  EXPECT_LT(base::Now() - start, 1s);
}

TEST(BridgeLifecycle, CloseEndsLiveRelays) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  dev->Inject(udpPacket(ip("10.7.0.2"), ip("198.51.100.53"), 5353, 123, {1}));
  dev->Inject(ipPacket(ip("10.7.0.2"), ip("192.0.2.1"), 1, icmpMessage(8, 1, 1, {})));
  std::vector<Served> served;
  // The two flows may be dialled in either order, so the test takes whichever comes and does not
  // check which it is.
  for (int i = 0; i < 2; ++i) {
    auto s = relay.Next();
    ASSERT_TRUE(s);
    // Keeping both sockets open on the server's side means the relays can end only through the
    // stack's Close.
    served.push_back(std::move(*s));
  }
  auto start = base::Now();
  EXPECT_FALSE((*stack)->Close());
  EXPECT_LT(base::Now() - start, 2s) << "the UDP flow would otherwise idle for 60 s";
  for (auto& s : served) {
    uint8_t b[64];
    // Should a relay be left open, the read fails with a timeout instead of hanging the test, and
    // the check for ErrEOF reports it.
    s.peer.SetReadDeadline(base::Now() + 2s);
    base::Result<size_t> n = size_t{0};
    // The datagram or ping frame sent before Close may still be waiting in the socket. Reading on
    // until an error drains it, so the error checked is the one that ended the stream.
    while ((n = s.peer.Read(b))) {
    }
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << s.destination << ": " << n.error().text();
  }
}

}  // namespace
}  // namespace halvik::tun
