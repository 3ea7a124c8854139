// TCP through the bridge with a fake device: connections to any address, the destination
// strings, refusals, the direct rules and the relay's half-close.
#include <gtest/gtest.h>

#include <thread>

#include "base/event.h"
#include "relay.h"
#include "support/tcp_client.h"
#include "tun/stack.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads exactly n bytes. An error comes back as its text in angle brackets, so a failed comparison
// prints the cause instead of a string of zero bytes.
std::string readSome(base::Socket& s, size_t n) {
  std::string out(n, '\0');
  auto err = s.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  return err ? "<" + err.text() + ">" : out;
}

// destination is the exact text the relay must be asked to dial: IPv4 as address:port, IPv6 in
// brackets.
struct ConnCase {
  const char* client;
  const char* server;
  uint16_t port;
  const char* destination;
};

class BridgeTCP : public ::testing::TestWithParam<ConnCase> {};

TEST_P(BridgeTCP, ConnectionToAnyAddressIsRelayedBothWaysWithHalfClose) {
  const ConnCase& c = GetParam();
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack) << stack.error().text();
  TCPClient cl(*dev, ip(c.client), 40001, ip(c.server), c.port);

  auto synack = cl.Handshake();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, SYN | ACK);
  // A SYN takes up one sequence number, so its acknowledgement is the initial number plus one.
  EXPECT_EQ(synack->ack, cl.ISN() + 1);
  EXPECT_EQ(cl.LastPacket().src, ip(c.server)) << "answered from the address that was addressed";

  auto served = relay.Next();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->destination, c.destination);

  cl.Send(text("hello"));
  EXPECT_EQ(readSome(served->peer, 5), "hello");
  ASSERT_FALSE(served->peer.Write(text("world")));
  EXPECT_EQ(cl.Receive(5), text("world"));

  // The server ends its direction: the client sees a FIN and may still send.
  ASSERT_FALSE(served->peer.CloseWrite());
  EXPECT_TRUE(cl.AwaitFIN());
  cl.Send(text("still here"));
  EXPECT_EQ(readSome(served->peer, 10), "still here");
  cl.Send({}, ACK | FIN);
  uint8_t b;
  // The machine's FIN must reach the server as an end of stream. One byte of space is enough,
  // since both earlier messages have been read in full and nothing else may arrive.
  auto end = served->peer.Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(end);
  // Checking the kind of error tells an orderly end from a reset or a closed socket, which would
  // fail the read as well.
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << end.error().text();
  EXPECT_FALSE((*stack)->Close());
}

// The last address has two zero runs of equal length. Its text shortens the first one, giving
// 2001:db8::1:0:0:1.
INSTANTIATE_TEST_SUITE_P(
    Destinations, BridgeTCP,
    ::testing::Values(ConnCase{"10.7.0.2", "198.51.100.7", 443, "198.51.100.7:443"},
                      ConnCase{"10.7.0.2", "203.0.113.5", 8080, "203.0.113.5:8080"},
                      ConnCase{"fd00::2", "2001:db8::1", 80, "[2001:db8::1]:80"},
                      ConnCase{"fd00::2", "2001:db8:0:0:1:0:0:1", 5, "[2001:db8::1:0:0:1]:5"}));

// A connection goes direct only when Direct says yes and DialDirect is present. A SYN is reset
// when NoIPv6 holds, the server is IPv6 and the connection does not go direct. So direct = true
// without dialDirect is still refused under NoIPv6, while for IPv4 it falls back to the ordinary
// dial.
struct RuleCase {
  const char* name;
  const char* server;
  bool noIPv6;
  bool direct;       // what Direct says (Direct present in every case)
  bool dialDirect;   // DialDirect present
  bool reset;        // the SYN is answered with a reset
  // The prefix "tcp " marks a direct dial; a bare address and port came through Dial.
  const char* dialed;  // what the relay saw dialled, when not reset
};

class BridgeRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(BridgeRules, RefusalAndDirectDecisions) {
  const RuleCase& c = GetParam();
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  Config cfg = relay.MakeConfig(c.dialDirect);
  cfg.NoIPv6 = [&] { return c.noIPv6; };
  cfg.Direct = [&](const base::IPAddr&, uint16_t) { return c.direct; };
  auto stack = Start(dev, cfg);
  ASSERT_TRUE(stack);
  base::IPAddr server = ip(c.server);
  // The client's address has to be of the server's family, since both go into one IP header.
  TCPClient cl(*dev, server.is4() ? ip("10.7.0.2") : ip("fd00::2"), 40002, server, 80);

  auto answer = cl.Handshake();
  ASSERT_TRUE(answer);
  if (c.reset) {
    EXPECT_TRUE(answer->flags & RST);
    // The reset must acknowledge the SYN: a connecting TCP ignores a reset that does not.
    EXPECT_EQ(answer->ack, cl.ISN() + 1);
    // A refused connection must not be dialled either. The relay gets 200 ms to show a dial that
    // came anyway.
    EXPECT_FALSE(relay.Next(200ms));
    return;
  }
  ASSERT_EQ(answer->flags, SYN | ACK);
  auto served = relay.Next();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->destination, c.dialed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeRules,
    ::testing::Values(
        RuleCase{"IPv6Refused", "2001:db8::1", true, false, true, true, ""},
        RuleCase{"IPv6RefusedWithoutDialDirect", "2001:db8::1", true, true, false, true, ""},
        RuleCase{"IPv6DirectNotRefused", "2001:db8::1", true, true, true, false, "tcp [2001:db8::1]:80"},
        RuleCase{"IPv6Carried", "2001:db8::1", false, false, true, false, "[2001:db8::1]:80"},
        RuleCase{"IPv4NeverRefused", "192.0.2.10", true, false, true, false, "192.0.2.10:80"},
        RuleCase{"DirectNeedsDialDirect", "192.0.2.10", false, true, false, false, "192.0.2.10:80"},
        RuleCase{"Direct", "192.0.2.10", false, true, true, false, "tcp 192.0.2.10:80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeTCPFailure, FailedDialClosesTheAcceptedConnectionAndLogs) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  // Set before the client connects, so the very first dial fails.
  relay.failWith = base::New("no session");
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  TCPClient cl(*dev, ip("10.7.0.2"), 40003, ip("203.0.113.5"), 443);
  auto synack = cl.Handshake();
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->flags, SYN | ACK) << "accepted first";
  // The dial's failure comes after the handshake, too late to refuse the SYN, so the machine sees
  // an opened connection that ends.
  EXPECT_TRUE(cl.AwaitFIN()) << "then closed";
  (*stack)->Close();
  // Comparing the whole list also catches a failure logged twice.
  EXPECT_EQ(relay.Logs(), std::vector<std::string>{"tcp 203.0.113.5:443: no session"});
}

TEST(BridgeTCPFailure, SYNAnswerCarriesTheMSSOfTheMTU) {
  struct Case {
    int mtu;
    const char* server;
    uint16_t mss;
  };
  // The MSS is the MTU less the IP and TCP headers: 1400 - 20 - 20 = 1360 for IPv4. An MTU of 0
  // stands for 1500, which gives 1460 for IPv4 and 1500 - 40 - 20 = 1440 for IPv6. Each round
  // closes its stack, because a process can run only one at a time.
  for (Case c : {Case{0, "198.51.100.7", 1460}, Case{1400, "198.51.100.7", 1360},
                 Case{0, "2001:db8::7", 1440}}) {
    auto dev = std::make_shared<FakeDevice>();
    Relay relay;
    Config cfg = relay.MakeConfig();
    cfg.MTU = c.mtu;
    auto stack = Start(dev, cfg);
    ASSERT_TRUE(stack);
    base::IPAddr server = ip(c.server);
    TCPClient cl(*dev, server.is4() ? ip("10.7.0.2") : ip("fd00::2"), 40004, server, 443);
    cl.SendSYN();
    auto synack = cl.Next();
    ASSERT_TRUE(synack);
    // The MSS option is the first option lwIP writes: kind 2, length 4, value.
    const Bytes& seg = cl.LastPacket().payload;
    // The payload starts with the 20-byte TCP header, so the option's kind is at byte 20, its
    // length at 21 and its value at 22 and 23. Hence at least 24 bytes.
    ASSERT_GE(seg.size(), 24u);
    EXPECT_EQ(seg[20], 2);
    EXPECT_EQ(get16(seg, 22), c.mss) << "mtu " << c.mtu << " " << c.server;
    (*stack)->Close();
  }
}

// Connection attempts under way are capped: past the cap a SYN gets no answer (the machine
// sends it again), and a handshake that completes makes room for the next one.
TEST(BridgeTCPAdmission, HandshakesUnderWayAreCappedAndAnAcceptedOneMakesRoom) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  auto stack = Start(dev, relay.MakeConfig());
  ASSERT_TRUE(stack);
  const base::IPAddr me = ip("10.7.0.2"), server = ip("198.51.100.7");
  std::vector<std::unique_ptr<TCPClient>> pending;
  int answered = 0;
  // Stops one short of the cap and leaves these handshakes unfinished, so exactly one place is
  // free for what follows. Each client has its own source port; with a shared one the SYNs would
  // belong to the same connection.
  for (int i = 0; i < kMaxHandshakes - 1; i++) {
    pending.push_back(std::make_unique<TCPClient>(*dev, me, uint16_t(20000 + i), server, 443));
    pending.back()->SendSYN();
    auto sa = pending.back()->Next();
    answered += sa && sa->flags == (SYN | ACK);
  }
  EXPECT_EQ(answered, kMaxHandshakes - 1);

  // This client takes the last place and, unlike the others, completes its handshake.
  TCPClient done(*dev, me, 40100, server, 443);
  auto sa = done.Handshake();
  ASSERT_TRUE(sa) << "the last place under the cap";
  EXPECT_EQ(sa->flags, SYN | ACK);
  // Waiting for the relay also fixes the order: the connection has been accepted, and its place
  // given back, before the next SYN is sent.
  ASSERT_TRUE(relay.Next()) << "the completed handshake is accepted";

  // Sends a SYN but never the final ACK, so it keeps the freed place and the count is at the cap
  // again: kMaxHandshakes - 1 pending plus this one.
  TCPClient next(*dev, me, 40101, server, 443);
  next.SendSYN();
  sa = next.Next();
  ASSERT_TRUE(sa) << "the accepted connection gave its place back";
  EXPECT_EQ(sa->flags, SYN | ACK);

  TCPClient over(*dev, me, 40102, server, 443);
  over.SendSYN();
  EXPECT_FALSE(over.Next(500ms)) << "past the cap a SYN is held back";
  (*stack)->Close();
}

// A stream to a destination that stopped reading: Write and Read block until Close (or until
// the test gives up and releases them).
class StuckStream final : public Stream {
 public:
  // Setting closed wakes a Read and a Write blocked below, which is how Close on the stack can get
  // its relay back.
  base::Error Close() override {
    closed.Set();
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    base::Select({closed.Waitable(), release.Waitable()});
    return base::ErrClosed;
  }
  base::Error Write(std::span<const uint8_t>) override {
    // Set before blocking, so the test can tell that the relay has reached Write.
    writing.Set();
    base::Select({closed.Waitable(), release.Waitable()});
    return base::ErrClosed;
  }
  base::Event closed, release, writing;
};

TEST(BridgeClose, EndsPromptlyWithARelayBlockedInItsStream) {
  auto dev = std::make_shared<FakeDevice>();
  auto st = std::make_shared<StuckStream>();
  Config cfg;
  // The callback holds its own reference to the stream, and the test keeps another to look at the
  // events after the stack has closed.
  cfg.Dial = [st](const std::string&) -> base::Result<StreamPtr> { return StreamPtr(st); };
  auto stack = Start(dev, cfg);
  ASSERT_TRUE(stack);
  TCPClient cl(*dev, ip("10.7.0.2"), 40009, ip("198.51.100.7"), 443);
  ASSERT_TRUE(cl.Handshake());
  cl.Send(text("stuck"));
  // Without this wait Close might run before the relay is stuck, and the test would pass without
  // trying the blocked case.
  ASSERT_TRUE(st->writing.WaitUntil(base::Now() + 5s));

  base::Event closed;
  std::thread closer([&] {
    (*stack)->Close();
    closed.Set();
  });
  // Taken before release is set; afterwards even a Close that had hung would finish.
  const bool prompt = closed.WaitUntil(base::Now() + 5s);
  st->release.Set();  // lets a hung Close finish, so that the test ends either way
  closer.join();
  EXPECT_TRUE(prompt) << "Close waited for a relay blocked in its stream";
  // Shows that the relay was freed by closing its stream and not merely by release.
  EXPECT_TRUE(st->closed.IsSet());
}

}  // namespace
}  // namespace halvik::tun
