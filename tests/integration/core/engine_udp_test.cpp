// UDP flows of the packet bridge over the engine's real session: each flow becomes a "udp:"
// stream whose frames the server echoes, the flows carry no thread of their own, and stopping the
// engine while they carry traffic ends them all.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "engine_rig.h"
#include "support/udp_replies.h"

namespace halvik::core {
namespace {

using namespace testing;
using namespace halvik::tun::testpkt;

TEST(EngineUDP, FlowsOverTheSessionAreAnsweredAndEndWithTheEngine) {
  base::Queue<std::string> dests{1024};
  testServer server{{}, [&dests](const std::shared_ptr<session::Stream>& st) {
                      dests.TryPush(st->Dest());
                      return false;  // the server echoes the stream
                    }};
  eventLog log;
  auto e = Start(optionsFor(configFor(server.tcpAddr(), server.keys.Public, randomKeys()), log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  auto dev = std::make_shared<FakeDevice>();
  ASSERT_FALSE((*e)->ServeTUN(dev, 1500));

  const base::IPAddr client = ip("10.7.0.2"), resolver = ip("198.51.100.53");
  // In batches: the test server takes at most 128 streams that wait for its accept loop.
  constexpr uint16_t kFlows = 200, kBatch = 50;
  std::vector<bool> answered(kFlows);
  size_t count = 0;
  for (uint16_t b = 0; b < kFlows; b += kBatch) {
    for (uint16_t i = b; i < b + kBatch; ++i)
      dev->Inject(udpPacket(client, resolver, static_cast<uint16_t>(30000 + i), 53,
                            {static_cast<uint8_t>(i), 0x35}));
    while (count < size_t{b} + kBatch) {
      auto r = nextUDPReply(*dev, 5s * kSlow);
      if (!r) break;
      size_t flow = r->dport - 30000u;
      ASSERT_LT(flow, kFlows);
      EXPECT_EQ(r->ip.src, resolver);
      EXPECT_EQ(r->sport, 53);
      EXPECT_EQ(r->data, (Bytes{static_cast<uint8_t>(flow), 0x35}));
      if (!answered[flow]) ++count;
      answered[flow] = true;
    }
  }
  EXPECT_EQ(count, kFlows);
  auto first = dests.TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "udp:198.51.100.53:53");

  // Traffic on every flow while the engine stops.
  std::atomic<bool> stop{false};
  std::thread load([&] {
    for (int k = 0; !stop.load(); ++k) {
      dev->Inject(udpPacket(client, resolver, static_cast<uint16_t>(30000 + k % kFlows), 53, {1}));
      if (k % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  (*e)->Stop();
  stop.store(true);
  load.join();
}

}  // namespace
}  // namespace halvik::core
