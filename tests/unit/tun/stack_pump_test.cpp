// TCP through the bridge to a stream that is driven by its readiness: the lwIP thread relays it
// without blocking calls, in order, both ways, with half-close, back-pressure in both
// directions, and failures of either side ending both.
#include <gtest/gtest.h>

#include <thread>

#include "base/event.h"
#include "fake_poll_stream.h"
#include "tcp_client.h"
#include "tun/stack.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The i / 251 term moves the sequence on by one every 251 bytes, so it does not repeat every 256:
// byte 0 is 0, but byte 256 is (1792 + 1) mod 256 = 1. A block lost or swapped at a power-of-two
// boundary therefore shows up in the comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// A stack whose every Dial hands out st; the client has finished its handshake.
struct rig {
  // A constructor cannot use ASSERT_*, so the outcome is kept in up, which each test checks first.
  // The Dial callback captures this, so a rig must not be moved or copied while its stack runs.
  explicit rig(std::shared_ptr<FakePollStream> s, uint16_t port = 40100) : st(std::move(s)) {
    Config cfg;
    cfg.Dial = [this](const std::string& d) -> base::Result<StreamPtr> {
      // Stored before dialed is set: the constructor waits for that event, so a test that sees up
      // as true can read destination without a lock.
      destination = d;
      dialed.Set();
      return StreamPtr(st);
    };
    auto started = Start(dev, cfg);
    if (started) stack = std::move(*started);
    cl = std::make_unique<TCPClient>(*dev, ip("10.7.0.2"), port, ip("203.0.113.9"), 443);
    auto synack = cl->Handshake();
    // The conditions short-circuit: the 3 s wait for the dial is spent only after a good SYN-ACK.
    up = stack && synack && synack->flags == (SYN | ACK) && dialed.WaitUntil(base::Now() + 3s);
  }
  // Members are destroyed in reverse order, so dialed and destination would go before stack.
  // Closing here, while they still exist, keeps a late Dial from touching dead members.
  ~rig() {
    if (stack) stack->Close();
  }
  // Declared first so that it is built before the constructor body uses it and is destroyed after
  // cl, which was given *dev.
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::shared_ptr<FakePollStream> st;
  std::unique_ptr<Stack> stack;
  std::unique_ptr<TCPClient> cl;
  base::Event dialed;
  std::string destination;
  bool up = false;
};

enum class firstEnd { stream, machine };

class BridgePump : public ::testing::TestWithParam<firstEnd> {};

TEST_P(BridgePump, RelaysBothWaysAndEachEndBecomesAHalfClose) {
  rig r(std::make_shared<FakePollStream>());
  ASSERT_TRUE(r.up);
  EXPECT_EQ(r.destination, "203.0.113.9:443");
  r.cl->Send(text("hello"));
  ASSERT_TRUE(r.st->AwaitTaken(5, 3s));
  r.st->Give(text("world"));
  EXPECT_EQ(r.cl->Receive(5), text("world"));

  if (GetParam() == firstEnd::stream) {
    r.st->End();
    EXPECT_TRUE(r.cl->AwaitFIN()) << "the stream's end reaches the machine as a FIN";
    EXPECT_FALSE(r.st->closed.IsSet()) << "the other direction still runs";
    r.cl->Send(text("still here"));
    // AwaitTaken counts from the start of the stream: 5 bytes of "hello" plus 10 of "still here".
    ASSERT_TRUE(r.st->AwaitTaken(15, 3s));
    r.cl->Send({}, ACK | FIN);
    EXPECT_TRUE(r.st->writeClosed.WaitUntil(base::Now() + 3s));
  } else {
    // The FIN travels on the segment that carries the last data, so the relay has to pass on both
    // the 3 bytes and the end. The total awaited below is 5 + 3 = 8.
    r.cl->Send(text("bye"), ACK | PSH | FIN);
    EXPECT_TRUE(r.st->writeClosed.WaitUntil(base::Now() + 3s))
        << "the machine's FIN half-closes the stream";
    ASSERT_TRUE(r.st->AwaitTaken(8, 3s));
    EXPECT_FALSE(r.st->closed.IsSet());
    r.st->Give(text("late reply"));
    EXPECT_EQ(r.cl->Receive(10), text("late reply"));
    r.st->End();
    EXPECT_TRUE(r.cl->AwaitFIN());
  }
  // After one end alone the stream had to stay open; the relay may close it only once the second
  // direction has ended too.
  EXPECT_TRUE(r.st->closed.WaitUntil(base::Now() + 3s)) << "both ends passed on: the relay closes";
  EXPECT_EQ(r.st->Taken(), text(GetParam() == firstEnd::stream ? "hellostill here" : "hellobye"));
  // The stream is served by readiness alone; a single blocking Read or Write would hold up the
  // lwIP thread and the other connections with it.
  EXPECT_EQ(r.st->blockingCalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, BridgePump, ::testing::Values(firstEnd::stream, firstEnd::machine),
                         [](const auto& info) {
                           return info.param == firstEnd::stream ? "StreamEndsFirst" : "MachineEndsFirst";
                         });

TEST(BridgePumpFlow, MachineBytesWaitForRoomInTheStreamAndArriveInOrder) {
  // The stream starts with no room, so the first bytes from the machine already meet
  // back-pressure.
  rig r(std::make_shared<FakePollStream>(0));
  ASSERT_TRUE(r.up);
  const Bytes data = pattern(3000);
  for (size_t off = 0; off < data.size(); off += 1000)
    r.cl->Send(Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + 1000)));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.st->Taken().empty()) << "no room, nothing taken";
  // Room for 1500 bytes ends in the middle of the second 1000-byte segment. The relay must keep
  // the other 500 bytes and carry on from there, ahead of the third segment.
  r.st->AddRoom(1500);
  ASSERT_TRUE(r.st->AwaitTaken(1500, 3s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.st->Taken().size(), 1500u) << "never more than the room";
  r.st->AddRoom(SIZE_MAX / 2);
  ASSERT_TRUE(r.st->AwaitTaken(3000, 3s));
  EXPECT_EQ(r.st->Taken(), data);
  EXPECT_FALSE(r.st->closed.IsSet());
}

TEST(BridgePumpFlow, StreamBytesBeyondTheSendBufferAndTheWindowAllArrive) {
  rig r(std::make_shared<FakePollStream>());
  ASSERT_TRUE(r.up);
  // Far more than the client's 64 KiB window and lwIP's per-call write: the rest goes out as
  // the client acknowledges.
  const Bytes data = pattern(1 << 20);
  // 1 << 20 bytes are sixteen windows of 64 KiB, so the relay has to stop and resume many times,
  // woken by acknowledgements rather than by new data from the stream.
  r.st->Give(data);
  Bytes got = r.cl->Receive(data.size());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(r.st->Readable());
}

enum class failure { streamError, machineReset };

class BridgePumpFailure : public ::testing::TestWithParam<failure> {};

TEST_P(BridgePumpFailure, EndsBothSides) {
  rig r(std::make_shared<FakePollStream>());
  ASSERT_TRUE(r.up);
  r.cl->Send(text("x"));
  // Waiting for the byte makes sure the relay is running before the failure, so the test does not
  // hit the connection while it is still being set up.
  ASSERT_TRUE(r.st->AwaitTaken(1, 3s));
  if (GetParam() == failure::streamError) {
    r.st->Fail(base::New("stream reset by peer"));
    // The machine's connection ends at once (a FIN, or a reset when lwIP still held data).
    bool ended = false;
    // The deadline is fixed once and each Next gets what is left of it, so plain acknowledgements
    // that arrive first are skipped without extending the 3 s.
    for (auto until = base::Now() + 3s; !ended && base::Now() < until;) {
      auto seg = r.cl->Next(until - base::Now());
      if (!seg) break;
      ended = (seg->flags & (FIN | RST)) != 0;
    }
    EXPECT_TRUE(ended);
  } else {
    r.cl->Send({}, RST);
  }
  EXPECT_TRUE(r.st->closed.WaitUntil(base::Now() + 3s));
  EXPECT_EQ(r.st->blockingCalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, BridgePumpFailure,
                         ::testing::Values(failure::streamError, failure::machineReset),
                         [](const auto& info) {
                           return info.param == failure::streamError ? "StreamError" : "MachineReset";
                         });

TEST(BridgePumpClose, StackCloseEndsAPumpedRelayAndClosesItsStream) {
  // With no room the 16 bytes sent below cannot be delivered, so Close meets a relay that still
  // holds data.
  auto st = std::make_shared<FakePollStream>(0);
  rig r(st);
  ASSERT_TRUE(r.up);
  r.cl->Send(text("waiting for room"));
  std::this_thread::sleep_for(50ms);
  base::Event closed;
  // Close runs on its own thread so that the test can put a limit on it. The rig's destructor
  // calls Close a second time, which the stack has to accept.
  std::thread closer([&] {
    r.stack->Close();
    closed.Set();
  });
  EXPECT_TRUE(closed.WaitUntil(base::Now() + 5s)) << "Close waited for a pumped relay";
  closer.join();
  EXPECT_TRUE(st->closed.IsSet());
}

}  // namespace
}  // namespace halvik::tun
