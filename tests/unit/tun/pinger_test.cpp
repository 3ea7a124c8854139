// The echo proxy on its own: which packets it takes, the reply bytes, flows per destination.
#include "tun/pinger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/queue.h"
#include "base/select.h"
#include "support/packets.h"
#include "relay.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

Bytes echoRequest(uint16_t id, uint16_t seq, const Bytes& data, IPOpts o = {},
                  const char* src = "10.7.0.2", const char* dst = "192.0.2.1") {
  return ipPacket(ip(src), ip(dst), 1, icmpMessage(8, id, seq, data), o);
}

struct Harness {
  Relay relay;
  base::Queue<Bytes> replies{64};
  pinger p{[this](const std::string& d) { return relay.Dial(d); },
           [this](const std::string& l) { logs.Push(l); },
           [this](std::span<const uint8_t> pkt) { replies.TryPush(Bytes(pkt.begin(), pkt.end())); }};
  base::Queue<std::string> logs{16};
};

TEST(EchoReply, BytesAndChecksumsOfTheExample) {
  Bytes data(56);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes out(28 + data.size());
  auto pkt = echoReply(out, 0x1234, 7, data, ip("192.0.2.1").v4(), ip("10.7.0.2").v4());
  ASSERT_EQ(pkt.size(), 84u);
  Bytes head(pkt.begin(), pkt.begin() + 28);
  // Version/IHL, TOS, length 84, id 0, flags 0, TTL 64, ICMP, checksum, addresses; type 0,
  // code 0, checksum, identifier, sequence.
  Bytes want{0x45, 0, 0, 84, 0, 0, 0, 0, 64, 1, 0, 0, 192, 0, 2, 1, 10, 7, 0, 2,
             0,    0, 0, 0,  0x12, 0x34, 0, 7};
  want[10] = head[10];
  want[11] = head[11];
  want[22] = head[22];
  want[23] = head[23];
  EXPECT_EQ(head, want);
  EXPECT_EQ(InternetChecksum(pkt.first(20)), 0);
  EXPECT_EQ(InternetChecksum(pkt.subspan(20)), 0);
  EXPECT_NE(get16(head, 10), 0);
  EXPECT_EQ(Bytes(pkt.begin() + 28, pkt.end()), data);
}

TEST(PingerHandle, PacketsThatAreNotTaken) {
  Bytes ok = echoRequest(1, 1, {1, 2, 3});
  auto with = [&](auto change) {
    Bytes b = ok;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes pkt;
  } cases[] = {
      {"empty", {}},
      {"short of an IPv4 header", Bytes(ok.begin(), ok.begin() + 19)},
      {"header length below 20", with([](Bytes& b) { b[0] = 0x44; })},
      {"IPv6", with([](Bytes& b) { b[0] = 0x65; })},
      {"not ICMP", with([](Bytes& b) { b[9] = 17; })},
      {"total length below header", with([](Bytes& b) { put16(b, 2, 19); })},
      {"total length beyond the bytes read", with([](Bytes& b) { put16(b, 2, static_cast<uint16_t>(b.size() + 1)); })},
      {"more fragments", echoRequest(1, 1, {1}, {.fragField = 0x2000})},
      {"fragment offset", echoRequest(1, 1, {1}, {.fragField = 0x0001})},
      {"echo reply", ipPacket(ip("10.7.0.2"), ip("192.0.2.1"), 1, icmpMessage(0, 1, 1, {}))},
      {"timestamp", ipPacket(ip("10.7.0.2"), ip("192.0.2.1"), 1, icmpMessage(13, 1, 1, {}))},
      {"ICMP of 7 bytes", ipPacket(ip("10.7.0.2"), ip("192.0.2.1"), 1, Bytes{8, 0, 0, 0, 0, 1, 0})},
  };
  Harness h;
  for (auto& c : cases) EXPECT_FALSE(h.p.handle(c.pkt)) << c.name;
  EXPECT_TRUE(h.relay.Dialed().empty());
  // IP options are skipped, checksums are not looked at.
  Bytes opts = ok;
  opts[0] = 0x46;
  opts.insert(opts.begin() + 20, {1, 1, 1, 1});
  put16(opts, 2, static_cast<uint16_t>(opts.size()));
  put16(opts, 22 + 4, 0xbeef);  // corrupt ICMP checksum
  EXPECT_TRUE(h.p.handle(opts));
  EXPECT_TRUE(h.p.handle(ok));
}

TEST(PingerFlows, ProgramsShareAFlowAndRepliesFollowTheLatestRequest) {
  Harness h;
  ASSERT_TRUE(h.p.handle(echoRequest(0x1111, 1, {0xaa}, {}, "10.7.0.2")));
  auto served = h.relay.Next();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->destination, "icmp:192.0.2.1");
  Bytes f(5);
  ASSERT_FALSE(served->peer.ReadFull(f));
  EXPECT_EQ(f, (Bytes{0, 3, 0, 1, 0xaa}));

  ASSERT_TRUE(h.p.handle(echoRequest(0x2222, 9, {}, {}, "10.7.0.3")));
  Bytes g(4);
  ASSERT_FALSE(served->peer.ReadFull(g));
  EXPECT_EQ(g, (Bytes{0, 2, 0, 9}));
  EXPECT_EQ(h.relay.Dialed().size(), 1u);

  ASSERT_FALSE(served->peer.Write(Bytes{0, 3, 0, 9, 0x55}));
  auto reply = h.replies.PopUntil(base::Now() + 3s);
  ASSERT_TRUE(reply);
  auto p = parse(*reply);
  EXPECT_EQ(p->dst, ip("10.7.0.3"));
  EXPECT_EQ(get16(p->payload, 4), 0x2222);
  EXPECT_EQ(get16(p->payload, 6), 9);

  // A frame of one byte ends the flow; the next request dials again.
  ASSERT_FALSE(served->peer.Write(Bytes{0, 1, 0}));
  uint8_t b;
  served->peer.SetReadDeadline(base::Now() + 3s);
  auto end = served->peer.Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(h.p.handle(echoRequest(0x2222, 10, {})));
    if (auto again = h.relay.Next(20ms)) {
      EXPECT_EQ(again->destination, "icmp:192.0.2.1");
      return;
    }
  }
  ADD_FAILURE() << "no new flow after the old one ended";
}

TEST(PingerFlows, FailedDialLogsOnceAndTheNextRequestDialsAgain) {
  Harness h;
  h.relay.failWith = base::New("no session");
  ASSERT_TRUE(h.p.handle(echoRequest(1, 1, {})));
  auto line = h.logs.PopUntil(base::Now() + 3s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ping 192.0.2.1: no session");
  std::this_thread::sleep_for(20ms);  // the flow is dropped after the line
  h.relay.failWith = {};
  ASSERT_TRUE(h.p.handle(echoRequest(1, 2, {})));
  auto served = h.relay.Next();
  ASSERT_TRUE(served);
  EXPECT_EQ(h.relay.Dialed().size(), 2u);
  EXPECT_FALSE(h.logs.TryPop());
}

// A stream that only takes writes: reading waits until it is closed, then ends.
class WriteOnlyStream : public Stream {
 public:
  base::Error Close() override {
    closed.Set();
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    closed.Wait();
    return base::ErrEOF;
  }
  base::Event closed;
};

// A stream that takes every Write one byte at a time, as a session stream may hand a frame out
// in pieces around its send-budget wait.
class PiecewiseStream final : public WriteOnlyStream {
 public:
  base::Error Write(std::span<const uint8_t> b) override {
    for (uint8_t c : b) {
      {
        std::lock_guard lock(mu);
        bytes.push_back(c);
      }
      std::this_thread::yield();
    }
    return {};
  }
  std::mutex mu;
  Bytes bytes;
};

TEST(PingerFlows, RequestsReleasedTogetherWriteWholeFrames) {
  constexpr int kRequests = 8;
  auto st = std::make_shared<PiecewiseStream>();
  base::Event dialGate;
  pinger p([&](const std::string&) -> base::Result<StreamPtr> {
             dialGate.Wait();  // every request is queued before the flow is ready
             return StreamPtr(st);
           },
           nullptr, [](std::span<const uint8_t>) {});
  Bytes data(200);
  for (int i = 0; i < kRequests; ++i) {
    std::fill(data.begin(), data.end(), static_cast<uint8_t>(i));
    ASSERT_TRUE(p.handle(echoRequest(7, static_cast<uint16_t>(i), data)));
  }
  dialGate.Set();
  const size_t frame = 2 + 2 + data.size();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(st->mu);
      if (st->bytes.size() >= frame * kRequests) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  p.close();
  p.wait();
  ASSERT_EQ(st->bytes.size(), frame * kRequests);
  std::set<uint16_t> seqs;
  for (size_t off = 0; off < st->bytes.size(); off += frame) {
    SCOPED_TRACE(off);
    const Bytes f(st->bytes.begin() + off, st->bytes.begin() + off + frame);
    EXPECT_EQ(get16(f, 0), 2 + data.size());
    const uint16_t seq = get16(f, 2);
    seqs.insert(seq);
    EXPECT_EQ(std::count(f.begin() + 4, f.end(), static_cast<uint8_t>(seq)), long(data.size()));
  }
  EXPECT_EQ(seqs.size(), size_t(kRequests));
}

// A stream whose Writes wait for the test to open the gate, as a session stream waits for
// window and send budget; it records every byte written.
class GatedStream final : public WriteOnlyStream {
 public:
  base::Error Write(std::span<const uint8_t> b) override {
    writing.Set();
    base::Select({gate.Waitable(), closed.Waitable()});
    std::lock_guard lock(mu);
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  // The sequence numbers of the whole frames written so far, in order.
  std::vector<uint16_t> Sequences() {
    std::lock_guard lock(mu);
    std::vector<uint16_t> seqs;
    for (size_t off = 0; off + 4 <= bytes.size(); off += 2 + get16(bytes, off)) seqs.push_back(get16(bytes, off + 2));
    return seqs;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return bytes.size();
  }
  std::mutex mu;
  Bytes bytes;
  base::Event gate, writing;
};

// Waits until pred holds or 5 s have passed; whether it holds.
template <class Pred>
bool eventually(Pred pred) {
  for (auto end = base::Now() + 5s; base::Now() < end; std::this_thread::sleep_for(2ms))
    if (pred()) return true;
  return pred();
}

TEST(PingerFlows, RequestsQueuedBehindASlowStreamKeepTheirOrder) {
  constexpr uint16_t kRequests = 64;
  auto st = std::make_shared<GatedStream>();
  pinger p([&](const std::string&) -> base::Result<StreamPtr> { return StreamPtr(st); }, nullptr,
           [](std::span<const uint8_t>) {});
  ASSERT_TRUE(p.handle(echoRequest(7, 0, Bytes(32, 0))));
  ASSERT_TRUE(st->writing.WaitUntil(base::Now() + 5s));
  for (uint16_t i = 1; i < kRequests; ++i) ASSERT_TRUE(p.handle(echoRequest(7, i, Bytes(32, uint8_t(i)))));
  st->gate.Set();
  EXPECT_TRUE(eventually([&] { return st->Size() == kRequests * (2 + 2 + 32u); })) << st->Size();
  std::vector<uint16_t> want(kRequests);
  for (uint16_t i = 0; i < kRequests; ++i) want[i] = i;
  EXPECT_EQ(st->Sequences(), want);
  p.close();
  p.wait();
}

TEST(PingerFlows, RequestsBeyondWhatAStalledStreamHoldsAreDroppedAndTheFlowGoesOn) {
  auto st = std::make_shared<GatedStream>();
  pinger p([&](const std::string&) -> base::Result<StreamPtr> { return StreamPtr(st); }, nullptr,
           [](std::span<const uint8_t>) {});
  const Bytes big(60000, 0x5a);
  ASSERT_TRUE(p.handle(echoRequest(7, 0, big)));
  ASSERT_TRUE(st->writing.WaitUntil(base::Now() + 5s));  // request 0 is in the stream's hands
  // Two more of these fit behind it; the rest find it full. None waits for the stream.
  const auto before = base::Now();
  for (uint16_t i = 1; i <= 50; ++i) ASSERT_TRUE(p.handle(echoRequest(7, i, big)));
  EXPECT_LT(base::Now() - before, 2s);
  st->gate.Set();
  const size_t frame = 2 + 2 + big.size();
  EXPECT_TRUE(eventually([&] { return st->Size() == 3 * frame; })) << st->Size();
  std::this_thread::sleep_for(20ms);  // nothing more follows
  EXPECT_EQ(st->Sequences(), (std::vector<uint16_t>{0, 1, 2}));
  // Once drained, the flow takes requests again.
  ASSERT_TRUE(p.handle(echoRequest(7, 51, {1, 2, 3})));
  EXPECT_TRUE(eventually([&] { return st->Size() == 3 * frame + 2 + 2 + 3; })) << st->Size();
  EXPECT_EQ(st->Sequences(), (std::vector<uint16_t>{0, 1, 2, 51}));
  p.close();
  p.wait();
}

}  // namespace
}  // namespace halvik::tun
