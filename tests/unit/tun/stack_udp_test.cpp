// UDP through the bridge with a fake device: flows to "udp:" destinations in datagram frames,
// replies from the addressed destination, idle time-outs pushed by either direction, refusals.
#include <gtest/gtest.h>

#include "relay.h"
#include "support/packets.h"
#include "tun/stack.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

struct UDPReply {
  Parsed ip;
  uint16_t sport, dport;
  Bytes data;
};

std::optional<UDPReply> nextUDP(FakeDevice& dev, base::Duration wait = 3s) {
  auto until = base::Now() + wait;
  while (base::Now() < until) {
    auto pkt = dev.Next(until - base::Now());
    if (!pkt) break;
    auto p = parse(*pkt);
    if (!p || p->proto != 17) continue;
    UDPReply r{*p, get16(p->payload, 0), get16(p->payload, 2),
               Bytes(p->payload.begin() + 8, p->payload.end())};
    return r;
  }
  return std::nullopt;
}

Bytes readFrame(base::Socket& s) {
  uint8_t h[2];
  if (s.ReadFull(h)) return {0xde, 0xad};  // never a valid answer of these tests
  Bytes d((h[0] << 8) | h[1]);
  if (!d.empty() && s.ReadFull(d)) return {0xde, 0xad};
  return d;
}

void writeFrame(base::Socket& s, const Bytes& d) {
  Bytes f{static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
  f.insert(f.end(), d.begin(), d.end());
  ASSERT_FALSE(s.Write(f));
}

// Waits for the end of the stream the bridge holds (the flow closed it).
base::Duration timeToEOF(base::Socket& s) {
  auto start = base::Now();
  uint8_t b[64];
  s.SetReadDeadline(start + 5s);
  for (;;) {
    auto n = s.Read(b);
    if (!n) return base::Now() - start;
  }
}

struct FlowCase {
  const char* client;
  const char* server;
  uint16_t port;
  const char* destination;
  Bytes datagram;
};

class BridgeUDP : public ::testing::TestWithParam<FlowCase> {};

TEST_P(BridgeUDP, DatagramsTravelInFramesAndRepliesComeFromTheDestination) {
  const FlowCase& c = GetParam();
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  dev->Inject(udpPacket(ip(c.client), ip(c.server), 5353, c.port, c.datagram));
  auto served = relay.Next();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->destination, c.destination);
  EXPECT_EQ(readFrame(served->peer), c.datagram);

  // A second datagram of the same pair joins the flow instead of dialling again.
  dev->Inject(udpPacket(ip(c.client), ip(c.server), 5353, c.port, {7, 7}));
  EXPECT_EQ(readFrame(served->peer), (Bytes{7, 7}));
  EXPECT_EQ(relay.Dialed().size(), 1u);

  for (const Bytes& back : {Bytes{'o', 'k'}, Bytes{}}) {
    writeFrame(served->peer, back);
    auto r = nextUDP(*dev);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ip.src, ip(c.server));
    EXPECT_EQ(r->ip.dst, ip(c.client));
    EXPECT_EQ(r->sport, c.port);
    EXPECT_EQ(r->dport, 5353);
    EXPECT_EQ(r->data, back);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flows, BridgeUDP,
    ::testing::Values(FlowCase{"10.7.0.2", "198.51.100.53", 53, "udp:198.51.100.53:53", {1, 2, 3}},
                      FlowCase{"10.7.0.2", "198.51.100.53", 123, "udp:198.51.100.53:123", {}},
                      FlowCase{"fd00::2", "2001:db8::53", 53, "udp:[2001:db8::53]:53", {9}}));

TEST(BridgeUDPIdle, DNSAndOtherFlowsEndAfterTheirIdleTimeOut) {
  const FlowTimeouts t{.DNSIdle = 200ms, .Idle = 900ms};
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig(), t);
  ASSERT_TRUE(stack);
  for (uint16_t port : {53, 123}) {
    // The idle time counts from the flow's last datagram, which comes after this.
    const base::Time sent = base::Now();
    dev->Inject(udpPacket(ip("10.7.0.2"), ip("198.51.100.53"), 5353, port, {1}));
    auto served = relay.Next();
    ASSERT_TRUE(served);
    readFrame(served->peer);
    base::Duration idle = port == 53 ? t.DNSIdle : t.Idle;
    const base::Time waited = base::Now();
    base::Duration took = (waited - sent) + timeToEOF(served->peer);
    EXPECT_GE(took, idle) << "port " << port;
    EXPECT_LT(took, idle + 500ms) << "port " << port;
  }
  // After the flow ended, the next datagram of the pair opens a new stream.
  dev->Inject(udpPacket(ip("10.7.0.2"), ip("198.51.100.53"), 5353, 53, {2}));
  auto again = relay.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(readFrame(again->peer), Bytes{2});
  EXPECT_EQ(relay.Dialed().size(), 3u);
}

TEST(BridgeUDPIdle, DatagramsFromTheServerKeepTheFlowAlive) {
  const FlowTimeouts t{.DNSIdle = 400ms, .Idle = 400ms};
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig(), t);
  ASSERT_TRUE(stack);
  dev->Inject(udpPacket(ip("10.7.0.2"), ip("198.51.100.9"), 6000, 9000, {1}));
  auto served = relay.Next();
  ASSERT_TRUE(served);
  readFrame(served->peer);
  // Eight replies 100 ms apart: 800 ms in all, each well within the time-out of the one before.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    writeFrame(served->peer, {static_cast<uint8_t>(i)});
    auto r = nextUDP(*dev, 1s);
    ASSERT_TRUE(r) << "flow ended early, at reply " << i;
    EXPECT_EQ(r->data, Bytes{static_cast<uint8_t>(i)});
  }
  EXPECT_LT(timeToEOF(served->peer), 400ms + 500ms);
}

TEST(BridgeUDPRules, RefusedDirectAndFailedFlows) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  Config cfg = relay.MakeConfig(true);
  cfg.NoIPv6 = [] { return true; };
  cfg.Direct = [](const base::IPAddr& a, uint16_t) { return a == ip("192.0.2.77"); };
  auto stack = Start(dev, cfg);
  ASSERT_TRUE(stack);

  // IPv6 while not carried: not taken, nothing dialled; IPv4 goes on.
  dev->Inject(udpPacket(ip("fd00::2"), ip("2001:db8::53"), 5353, 53, {1}));
  dev->Inject(udpPacket(ip("10.7.0.2"), ip("198.51.100.53"), 5353, 53, {1}));
  auto first = relay.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->destination, "udp:198.51.100.53:53");

  // Direct: a plain UDP socket to the address and port, no framing.
  dev->Inject(udpPacket(ip("10.7.0.2"), ip("192.0.2.77"), 5353, 4000, {5, 6}));
  auto direct = relay.Next();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->destination, "udp 192.0.2.77:4000");
  uint8_t buf[16];
  auto n = direct->peer.Recv(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf, buf + *n), (Bytes{5, 6}));
  ASSERT_FALSE(direct->peer.Send(Bytes{8}));
  auto r = nextUDP(*dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip.src, ip("192.0.2.77"));
  EXPECT_EQ(r->data, Bytes{8});
  EXPECT_EQ(relay.Dialed().size(), 2u);

  (*stack)->Close();
  auto dev2 = std::make_shared<FakeDevice>();
  Relay failing;
  failing.failWith = base::New("no session");
  auto stack2 = Start(dev2, failing.MakeConfig());
  ASSERT_TRUE(stack2);
  dev2->Inject(udpPacket(ip("10.7.0.2"), ip("198.51.100.53"), 5353, 53, {1}));
  for (int i = 0; i < 100 && failing.Logs().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failing.Logs(), std::vector<std::string>{"udp:198.51.100.53:53: no session"});
}

}  // namespace
}  // namespace halvik::tun
