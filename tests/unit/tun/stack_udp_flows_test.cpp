// UDP flows relayed by readiness, with no thread of their own: frames from the stream in any
// pieces, the stream's end or failure ending the flow, the bounded upstream buffer and its drop
// count, datagrams held while the dial is under way, idle time-outs, direct sockets, and closing
// the bridge while flows carry traffic both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/queue.h"
#include "fake_poll_stream.h"
#include "relay.h"
#include "tun/stack.h"
#include "support/udp_replies.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

const base::IPAddr kClient = ip("10.7.0.2");
const base::IPAddr kServer = ip("198.51.100.53");

// Bytes step by 13 and wrap at 256, so pattern(3, 5) is 5, 18, 31. As 13 is odd, no value repeats
// within 256 bytes, and a piece lost or put in the wrong place shows up in the comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// Waits until pred holds; false after wait.
template <class F>
bool eventually(F pred, base::Duration wait = 3s) {
  for (auto until = base::Now() + wait; base::Now() < until; std::this_thread::sleep_for(2ms))
    if (pred()) return true;
  // One last try catches a pred that came true during the final sleep, and gives a zero wait its
  // single check.
  return pred();
}

// A stack whose every Dial hands out a new FakePollStream (of the given room) to the test.
struct pollRig {
  explicit pollRig(FlowTimeouts t = {}, size_t room = SIZE_MAX) {
    Config cfg;
    cfg.Dial = [this, room](const std::string& d) -> base::Result<StreamPtr> {
      if (gate) gate->Wait();
      auto st = std::make_shared<FakePollStream>(room);
      // The stream reaches the test before Dial returns, so a test may hold it before the flow
      // does. Streams queue up in the order of the dials.
      streams.Push({d, st});
      return StreamPtr(st);
    };
    auto started = Start(dev, cfg, t);
    if (started) stack = std::move(*started);
  }
  // Members die in reverse order, streams before stack. Closing here stops the stack while the
  // queue that its Dial callback pushes into still exists.
  ~pollRig() {
    if (stack) stack->Close();
  }
  std::shared_ptr<FakePollStream> next(std::string* destination = nullptr) {
    auto got = streams.PopUntil(base::Now() + 3s);
    if (!got) return nullptr;
    if (destination) *destination = got->first;
    return got->second;
  }
  void send(uint16_t sport, uint16_t dport, const Bytes& d) {
    dev->Inject(udpPacket(kClient, kServer, sport, dport, d));
  }
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::unique_ptr<Stack> stack;
  base::Event* gate = nullptr;  // holds every dial until set
  base::Queue<std::pair<std::string, std::shared_ptr<FakePollStream>>> streams{4096};
};

TEST(UDPFlowFrames, FramesInAnyPiecesBecomeDatagramsFromTheDestination) {
  // The frames take 5, 2, 1402 and 3 bytes, 1412 in all. Cut by 3, the second piece ends between
  // the two header bytes of the empty datagram; cut by 700, both cuts fall inside the long
  // payload.
  const std::vector<Bytes> datagrams = {{1, 2, 3}, {}, pattern(1400, 5), {9}};
  Bytes wire;
  for (const Bytes& d : datagrams) {
    Bytes f = frame(d);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // Piece sizes: all at once, byte by byte, and cuts inside headers and payloads.
  for (size_t piece : {wire.size(), size_t{1}, size_t{3}, size_t{700}}) {
    SCOPED_TRACE(piece);
    pollRig r;
    // A flow exists only once the client has sent something, so this datagram opens the one that
    // the replies travel on.
    r.send(5353, 53, {0});
    std::string destination;
    auto st = r.next(&destination);
    ASSERT_TRUE(st);
    EXPECT_EQ(destination, "udp:198.51.100.53:53");
    for (size_t off = 0; off < wire.size(); off += piece)
      st->Give(std::span<const uint8_t>(wire).subspan(off, std::min(piece, wire.size() - off)));
    for (const Bytes& d : datagrams) {
      auto got = nextUDPReply(*r.dev, 3s);
      if (!got) {
        ADD_FAILURE() << "datagram of " << d.size() << " bytes missing";
        // Leaves only this piece size: later datagrams would be compared with the wrong ones, but
        // the other sizes still run.
        break;
      }
      EXPECT_EQ(got->ip.src, kServer);
      EXPECT_EQ(got->ip.dst, kClient);
      EXPECT_EQ(got->sport, 53);
      EXPECT_EQ(got->dport, 5353);
      EXPECT_EQ(got->data, d);
    }
  }
}

struct endCase {
  const char* name;
  Bytes before;  // bytes given before the end
  bool fail;     // a failure rather than a clean end
  // Whole datagrams that must still reach the client although the stream ends right behind them.
  size_t delivered;
};

TEST(UDPFlowFrames, TheStreamsEndOrFailureEndsTheFlowAndAPartFrameIsNotDelivered) {
  const Bytes whole = frame({4, 5});
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The whole frame is 00 02 04 05. In the payload case the header 00 05 promises five bytes and
  // two follow, so only the first datagram may come out.
  const endCase cases[] = {
      {"between frames", whole, false, 1},
      {"inside a header", join(whole, {0x00}), false, 1},
      {"inside a payload", join(whole, {0x00, 0x05, 1, 2}), false, 1},
      {"a failure", {}, true, 0},
      {"at once", {}, false, 0},
  };
  for (const endCase& c : cases) {
    SCOPED_TRACE(c.name);
    pollRig r;
    r.send(5353, 123, {0});
    auto st = r.next();
    ASSERT_TRUE(st);
    if (!c.before.empty()) st->Give(c.before);
    if (c.fail)
      st->Fail(base::New("stream reset"));
    else
      st->End();
    EXPECT_TRUE(st->closed.WaitUntil(base::Now() + 3s));
    // The count is polled because it need not have fallen yet when the stream is seen closed.
    EXPECT_TRUE(eventually([&] { return r.stack->UDP().Flows == 0; }));
    // Expected replies get 2 s each; once they are all in, a further 200 ms looks for one that
    // should not come. With one expected, the waits are 2 s and then 200 ms.
    size_t got = 0;
    while (nextUDPReply(*r.dev, c.delivered > got ? 2s : 200ms)) ++got;
    EXPECT_EQ(got, c.delivered);
  }
}

// Frames of the given datagrams, each led by its 2-byte sequence number, parsed back.
std::vector<uint16_t> sequences(const Bytes& taken, size_t size) {
  std::vector<uint16_t> seqs;
  for (size_t off = 0; off + 2 <= taken.size();) {
    size_t n = (size_t{taken[off]} << 8) | taken[off + 1];
    // Parsing stops at the first frame of another size or one cut short, so damage gives a shorter
    // list and the caller's comparison fails. The size must be at least 2 for the sequence number
    // to fit.
    if (n != size || off + 2 + n > taken.size()) break;
    seqs.push_back(get16(taken, off + 2));
    off += 2 + n;
  }
  return seqs;
}

TEST(UDPFlowUpstream, AStreamThatTakesNothingHoldsABoundedBufferAndCountsTheDrops) {
  pollRig r({}, 0);
  constexpr size_t kSize = 1000, kSent = 200;
  auto payload = [](uint16_t seq) {
    Bytes d(kSize, 0x5a);
    put16(d, 0, seq);
    return d;
  };
  r.send(5353, 9000, payload(0));
  auto st = r.next();
  ASSERT_TRUE(st);
  for (uint16_t i = 1; i < kSent; ++i) r.send(5353, 9000, payload(i));
  // Two frames of the largest size make 131074 bytes, and 131074 / 1002 is 130 whole frames. A
  // 131st would need 131262 bytes, so 70 of the 200 datagrams are dropped.
  const size_t held = (2 * (2 + 65535)) / (2 + kSize);
  ASSERT_TRUE(eventually([&] { return r.stack->UDP().Dropped >= kSent - held; }))
      << "dropped " << r.stack->UDP().Dropped;
  EXPECT_EQ(r.stack->UDP().Dropped, kSent - held);
  st->AddRoom(SIZE_MAX / 2);
  ASSERT_TRUE(st->AwaitTaken(held * (2 + kSize), 3s));
  std::vector<uint16_t> want(held);
  for (size_t i = 0; i < held; ++i) want[i] = static_cast<uint16_t>(i);
  EXPECT_EQ(sequences(st->Taken(), kSize), want);  // the first ones, whole and in order
}

// Streams that take nothing: the flows together hold no more than the shared bound, and what
// a stream takes gives the room back to the others.
TEST(UDPFlowUpstream, StalledFlowsTogetherHoldABoundedSum) {
  pollRig r({}, 0);
  constexpr size_t kSize = 1000, kFlows = 36, kSent = 140;
  constexpr size_t kFrame = 2 + kSize;
  // As above, 131074 / 1002 gives 130 frames.
  constexpr size_t kPerFlow = (2 * (2 + 65535)) / kFrame;  // one flow's own bound
  // 4194304 / 1002 gives 4185 frames, fewer than the 36 * 130 = 4680 that the flows could hold by
  // their own bounds alone, so the shared bound is the one that bites.
  constexpr size_t kAll = (size_t{4} << 20) / kFrame;      // the bound of all flows together
  static_assert(kFlows * kPerFlow > kAll);
  std::vector<std::shared_ptr<FakePollStream>> streams;
  uint64_t wantDropped = 0;
  size_t heldSoFar = 0;
  for (size_t f = 0; f < kFlows; ++f) {
    const uint16_t port = static_cast<uint16_t>(6000 + f);
    for (size_t i = 0; i < kSent; ++i) r.send(port, 9000, Bytes(kSize, static_cast<uint8_t>(f)));
    // Flows 0 to 31 hold 130 frames each, 4160 together. Flow 32 gets the remaining 25 and flows
    // 33 to 35 get nothing, which makes 855 drops out of 5040 datagrams.
    const size_t held = std::min(kPerFlow, kAll - heldSoFar);
    heldSoFar += held;
    wantDropped += kSent - held;
    // Each flow's drops are awaited before the next flow sends. Otherwise datagrams of two flows
    // could compete for the shared room and the share of each would not be predictable.
    ASSERT_TRUE(eventually([&] { return r.stack->UDP().Dropped >= wantDropped; }))
        << "flow " << f << ": dropped " << r.stack->UDP().Dropped << ", want " << wantDropped;
    auto st = r.next();
    ASSERT_TRUE(st) << "flow " << f;
    streams.push_back(st);
  }
  EXPECT_EQ(r.stack->UDP().Dropped, wantDropped);
  size_t taken = 0;
  for (size_t f = 0; f < kFlows; ++f) {
    // The same shares worked out from the index alone: 4185 / 130 is 32 full flows, and the
    // remainder of 25 belongs to flow 32.
    const size_t held = f < kAll / kPerFlow ? kPerFlow : f == kAll / kPerFlow ? kAll % kPerFlow : 0;
    streams[f]->AddRoom(SIZE_MAX / 2);
    EXPECT_TRUE(streams[f]->AwaitTaken(held * kFrame, 3s)) << "flow " << f;
    EXPECT_EQ(streams[f]->Taken().size(), held * kFrame) << "flow " << f;
    taken += streams[f]->Taken().size();
  }
  EXPECT_EQ(taken, kAll * kFrame);
  // The room is back: a flow that held nothing now holds its own bound again.
  auto& last = streams.back();
  // Flow 35 had all its datagrams dropped, so its stream has taken nothing until now and exactly
  // these five frames must appear.
  for (size_t i = 0; i < 5; ++i) r.send(6000 + kFlows - 1, 9000, Bytes(kSize, 1));
  EXPECT_TRUE(last->AwaitTaken(5 * kFrame, 3s));
  EXPECT_EQ(r.stack->UDP().Dropped, wantDropped);
}

TEST(UDPFlowUpstream, DatagramsWaitForTheDialAndFollowInOrder) {
  // Declared before the rig so that it outlives it: a dial may still be waiting on the gate while
  // the rig closes its stack.
  base::Event gate;
  pollRig r;
  r.gate = &gate;
  for (uint8_t i = 0; i < 5; ++i) r.send(5353, 9000, {i, i});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.stack->UDP().Flows, 1u);  // all five joined the one flow being dialled
  gate.Set();
  auto st = r.next();
  ASSERT_TRUE(st);
  Bytes want;
  for (uint8_t i = 0; i < 5; ++i) {
    Bytes f = frame({i, i});
    want.insert(want.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(st->AwaitTaken(want.size(), 3s));
  EXPECT_EQ(st->Taken(), want);
  // No second stream was handed out, so the datagrams that came during the dial did not start
  // dials of their own.
  EXPECT_EQ(r.streams.Size(), 0u);
}

TEST(UDPFlowIdle, EachTimeOutEndsItsFlowsAndAReplyPushesItForward) {
  const FlowTimeouts t{.DNSIdle = 200ms, .Idle = 700ms};
  pollRig r(t);
  struct {
    uint16_t port;
    base::Duration idle;
  } cases[] = {{53, t.DNSIdle}, {123, t.Idle}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Taken before the datagram is sent, so the measured time includes the whole idle period; the
    // 20 ms below allows for timer inaccuracy.
    auto start = base::Now();
    r.send(5353, c.port, {1});
    auto st = r.next();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->closed.WaitUntil(start + 3s));
    base::Duration took = base::Now() - start;
    EXPECT_GE(took, c.idle - 20ms);
    EXPECT_LT(took, c.idle + 500ms);
  }
  // Replies every 100 ms keep a 200 ms DNS flow for 600 ms.
  auto start = base::Now();
  r.send(5354, 53, {1});
  auto st = r.next();
  ASSERT_TRUE(st);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    // Checked before each reply is given. Without the push forward, the flow would end about 200
    // ms after its datagram, long before the sixth reply.
    EXPECT_FALSE(st->closed.IsSet()) << "ended at reply " << i;
    st->Give(frame({static_cast<uint8_t>(i)}));
  }
  ASSERT_TRUE(st->closed.WaitUntil(base::Now() + 3s));
  // The last reply comes no earlier than 600 ms, so the end is due at 800 ms, or 780 ms with the
  // tolerance.
  EXPECT_GE(base::Now() - start, 600ms + t.DNSIdle - 20ms);
  EXPECT_EQ(r.stack->UDP().Flows, 0u);
}

TEST(UDPFlowDirect, ManyDirectFlowsShareOneWatcherAndEndWhenIdle) {
  auto dev = std::make_shared<FakeDevice>();
  Relay relay;
  Config cfg = relay.MakeConfig(true);
  cfg.Direct = [](const base::IPAddr&, uint16_t) { return true; };
  auto stack = Start(dev, cfg, FlowTimeouts{.DNSIdle = 300ms, .Idle = 300ms});
  ASSERT_TRUE(stack);
  constexpr uint16_t kFlows = 100;
  std::vector<Served> served;
  for (uint16_t i = 0; i < kFlows; ++i) {
    dev->Inject(udpPacket(kClient, kServer, static_cast<uint16_t>(20000 + i), 4000, {static_cast<uint8_t>(i)}));
    auto s = relay.Next();
    ASSERT_TRUE(s) << "flow " << i;
    served.push_back(std::move(*s));
  }
  for (uint16_t i = 0; i < kFlows; ++i) {
    uint8_t buf[16];
    auto n = served[i].peer.Recv(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(buf, buf + *n), Bytes{static_cast<uint8_t>(i)});
    ASSERT_FALSE(served[i].peer.Send(Bytes{static_cast<uint8_t>(i), 0xee}));
  }
  std::vector<bool> answered(kFlows);
  for (uint16_t i = 0; i < kFlows; ++i) {
    auto r = nextUDPReply(*dev, 3s);
    ASSERT_TRUE(r) << "reply " << i;
    // Replies may come in any order, so the client port tells the flow: 20007 is flow 7. A port
    // below 20000 wraps to a large number and fails the range check too.
    uint16_t flow = static_cast<uint16_t>(r->dport - 20000);
    ASSERT_LT(flow, kFlows);
    EXPECT_EQ(r->data, (Bytes{static_cast<uint8_t>(flow), 0xee}));
    EXPECT_EQ(r->ip.src, kServer);
    answered[flow] = true;
  }
  // Exactly 100 replies were read, so 100 marked flows also means that none was answered twice.
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kFlows);
  EXPECT_EQ((*stack)->UDP().Flows, kFlows);
  EXPECT_TRUE(eventually([&] { return (*stack)->UDP().Flows == 0; }));
  // An ended flow's socket is closed: the server's end can no longer reach it.
  EXPECT_TRUE(eventually([&] { return served[0].peer.Send(Bytes{1}).operator bool(); }));
}

TEST(UDPFlowClose, ClosingTheBridgeWhileFlowsCarryTrafficBothWays) {
  pollRig r;
  constexpr uint16_t kFlows = 64;
  std::vector<std::shared_ptr<FakePollStream>> streams;
  for (uint16_t i = 0; i < kFlows; ++i) {
    r.send(static_cast<uint16_t>(30000 + i), 7000, {1});
    auto st = r.next();
    ASSERT_TRUE(st);
    streams.push_back(st);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t)
    load.emplace_back([&, t] {
      for (int k = 0; !stop.load(); ++k) {
        // Thread t visits the indices t, t + 4, t + 8 and so on, modulo 64: thread 1 takes 1, 5,
        // up to 61, then 1 again. No two threads share a flow.
        auto& st = streams[static_cast<size_t>(k * 4 + t) % kFlows];
        st->Give(frame({static_cast<uint8_t>(k)}));
        r.send(static_cast<uint16_t>(30000 + (k * 4 + t) % kFlows), 7000, {2, 2});
        if (k % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  std::this_thread::sleep_for(200ms);
  auto start = base::Now();
  // The load threads run until stop is set below, so Close has to finish while replies and
  // datagrams keep arriving.
  r.stack->Close();
  EXPECT_LT(base::Now() - start, 3s);
  stop.store(true);
  for (auto& t : load) t.join();
  // Checked without waiting: by the time Close has returned, the streams must already be closed.
  for (auto& st : streams) EXPECT_TRUE(st->closed.IsSet());
  EXPECT_EQ(r.stack->UDP().Flows, 0u);
}

}  // namespace
}  // namespace halvik::tun
