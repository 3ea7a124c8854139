// The relay loop between session streams and destination sockets: bytes both ways without loss
// under back-pressure on either side, half-close passed on each way, a failure on either side
// closing both, the write time-out, and Stop.
#include "server/relay_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "relay_client_end.h"
#include "base/socket.h"
#include "session/reset_error.h"
#include "support/poll_until.h"
#include "support/slowdown.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
using session::testing::pattern;
using session::testing::recordingHost;

bool waitUntil(base::Duration limit, const std::function<bool()>& done) {
  return halvik::testing::pollUntil(done, limit * halvik::testing::kSlowdown, 2ms);
}

// One relay's two outer ends: the session side of a stream (what the client would send and
// receive) and the destination's end of a socket pair.
struct rig : relayClientEnd {
  explicit rig(relayLoop& loop, base::Duration writeTimeout = 30s, int sendBuffer = 0,
               std::shared_ptr<relayGroup> group = std::make_shared<relayGroup>())
      : relayClientEnd("dest") {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (sendBuffer > 0) {
      ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
      ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof(sendBuffer));
    }
    dest = sv[1];
    loop.Add(st, sv[0], writeTimeout, std::move(group));
  }
  ~rig() {
    if (dest >= 0) ::close(dest);
  }

  // Reads from the destination's end until n bytes or its end; false at a time-out.
  bool destReads(std::vector<uint8_t>& out, size_t n, base::Duration limit = 10s) {
    const base::Time until = base::Now() + limit * halvik::testing::kSlowdown;
    uint8_t buf[65536];
    while (out.size() < n && base::Now() < until) {
      pollfd p{dest, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t k = ::recv(dest, buf, sizeof(buf), 0);
      if (k <= 0) {
        destEOF = true;
        return true;
      }
      out.insert(out.end(), buf, buf + k);
    }
    return out.size() >= n;
  }
  bool resetSent() {
    std::lock_guard lk(host->mu);
    return !host->resets.empty();
  }

  int dest = -1;
  bool destEOF = false;
};

TEST(RelayLoop, BytesBothWaysAndEachHalfCloseAreHandedOn) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  rig r(*loop);
  ASSERT_EQ(::send(r.dest, "hello", 5, 0), 5);
  ASSERT_TRUE(waitUntil(5s, [&] { return r.clientTakes(), r.got.size() == 5; }));
  EXPECT_EQ(std::string(r.got.begin(), r.got.end()), "hello");

  const std::string world = "world";
  r.clientSends(std::span(reinterpret_cast<const uint8_t*>(world.data()), world.size()));
  std::vector<uint8_t> out;
  ASSERT_TRUE(r.destReads(out, 5));
  EXPECT_EQ(std::string(out.begin(), out.end()), "world");

  // The destination ends its direction: the client gets the FIN and may still send.
  ::shutdown(r.dest, SHUT_WR);
  ASSERT_TRUE(waitUntil(5s, [&] { return r.clientTakes(); }));
  const std::string more = "more";
  r.clientSends(std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size()));
  out.clear();
  ASSERT_TRUE(r.destReads(out, 4));
  EXPECT_EQ(std::string(out.begin(), out.end()), "more");
  EXPECT_EQ(loop->Size(), 1u);

  // The client ends too: the destination reads its end and the relay is over, with no reset.
  r.clientSends({}, true);
  out.clear();
  ASSERT_TRUE(r.destReads(out, 1));
  EXPECT_TRUE(r.destEOF);
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 0; }));
  EXPECT_FALSE(r.resetSent());
}

// Several megabytes each way through small socket buffers and a client that takes its bytes
// in bursts: every byte arrives once and in order, however often either side is full.
TEST(RelayLoop, BulkBothWaysUnderBackPressureArrivesIntact) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  rig r(*loop, 30s, 8192);
  const auto up = pattern(6 << 20, 3), down = pattern(5 << 20, 11);
  std::thread writer([&] {  // the destination sends, then ends its direction
    size_t off = 0;
    while (off < up.size()) {
      ssize_t k = ::send(r.dest, up.data() + off, std::min<size_t>(up.size() - off, 100'000), 0);
      if (k <= 0) return;
      off += size_t(k);
    }
    ::shutdown(r.dest, SHUT_WR);
  });
  for (size_t off = 0; off < down.size(); off += 300'000)
    r.clientSends(std::span(down).subspan(off, std::min<size_t>(300'000, down.size() - off)),
                  off + 300'000 >= down.size());
  std::vector<uint8_t> out;
  std::thread reader([&] { r.destReads(out, down.size() + 1, 60s); });
  const bool finished = waitUntil(60s, [&] {
    std::this_thread::sleep_for(5ms);  // the stream fills while the client is away
    return r.clientTakes();
  });
  writer.join();
  reader.join();
  ASSERT_TRUE(finished) << r.got.size() << " of " << up.size();
  EXPECT_TRUE(r.got == up) << r.got.size() << " bytes, not the " << up.size() << " sent";
  EXPECT_TRUE(out == down) << out.size() << " bytes, not the " << down.size() << " sent";
  EXPECT_TRUE(r.destEOF);
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 0; }));
  EXPECT_FALSE(r.resetSent());
}

// A failure on either side ends the relay: the destination's socket closes and the stream is
// closed (a reset to the client, as its direction had not ended).
TEST(RelayLoop, AFailureOnEitherSideClosesBoth) {
  struct failure {
    const char* name;
    std::function<void(rig&)> fail;
    bool resetExpected;  // the relay resets the stream (not when the client did first)
  };
  const failure cases[] = {
      {"client resets", [](rig& r) { r.st->onReset(5); }, false},
      {"session ends", [](rig& r) { r.st->sessionClosed(base::New("session closed")); }, false},
      {"destination goes away", [](rig& r) {
         ::close(r.dest);
         r.dest = -1;
         r.clientSends(pattern(1000));  // the write to it fails
       }, true},
  };
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r(*loop);
    EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 1; }));
    c.fail(r);
    EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 0; }));
    if (r.dest >= 0) {
      std::vector<uint8_t> out;
      EXPECT_TRUE(r.destReads(out, 1));
      EXPECT_TRUE(r.destEOF) << "the destination's socket stays open";
    }
    if (c.resetExpected) EXPECT_TRUE(r.resetSent());
    std::vector<uint8_t> buf(16);
    EXPECT_TRUE(r.st->TryRead(buf).err) << "the stream is still open";
  }
}

TEST(RelayLoop, ADestinationThatStopsReadingFailsAfterTheWriteTimeOut) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  rig deaf(*loop, 300ms, 8192);
  rig live(*loop, 300ms);
  const auto lots = pattern(4 << 20);
  deaf.clientSends(lots);
  const base::Time t0 = base::Now();
  EXPECT_TRUE(waitUntil(10s, [&] { return deaf.resetSent(); }));
  EXPECT_GE(base::Now() - t0, 250ms) << "gave up before the time-out";
  // The other relay, idle meanwhile, is not touched by the time-out and still carries bytes.
  // The reset goes out before the failed relay leaves the loop.
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 1u; })) << loop->Size() << " relays left";
  ASSERT_EQ(::send(live.dest, "ok", 2, 0), 2);
  EXPECT_TRUE(waitUntil(5s, [&] { return live.clientTakes(), live.got.size() == 2; }));
  EXPECT_FALSE(live.resetSent());
}

// A session's end closes its relays, the one whose destination takes nothing too, and leaves
// the other sessions' relays alone.
TEST(RelayLoop, ClosingAGroupEndsItsRelaysEvenOnesStuckOnTheirDestination) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  auto ending = std::make_shared<relayGroup>();
  rig stuck(*loop, 30s, 8192, ending), idle(*loop, 30s, 0, ending), other(*loop);
  stuck.clientSends(pattern(4 << 20));
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 3; }));
  std::this_thread::sleep_for(100ms);  // the stuck relay fills the socket and waits on it
  ending->closeAll();
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 1; })) << loop->Size() << " relays left";
  for (rig* r : {&stuck, &idle}) {
    std::vector<uint8_t> out;
    (void)r->destReads(out, size_t(8) << 20, 5s);
    EXPECT_TRUE(r->destEOF);
  }
  rig late(*loop, 30s, 0, ending);
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 1; })) << "a later relay of the group ends at once";
  ASSERT_EQ(::send(other.dest, "ok", 2, 0), 2);
  EXPECT_TRUE(waitUntil(5s, [&] { return other.clientTakes(), other.got.size() == 2; }));
}

TEST(RelayLoop, StopClosesEveryRelayAndLaterOnesAtOnce) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  std::vector<std::unique_ptr<rig>> rigs;
  for (int i = 0; i < 50; i++) rigs.push_back(std::make_unique<rig>(*loop));
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 50; }));
  loop->Stop();
  EXPECT_EQ(loop->Size(), 0u);
  for (auto& r : rigs) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(r->destReads(out, 1));
    EXPECT_TRUE(r->destEOF);
  }
  rig late(*loop);
  std::vector<uint8_t> out;
  EXPECT_TRUE(late.destReads(out, 1, 1s));
  EXPECT_TRUE(late.destEOF) << "a relay added after Stop is closed at once";
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(late.st->TryRead(buf).err);
}

// Relays added from many threads at once while others end: each one carries its own bytes.
TEST(RelayLoop, ManyRelaysFromManyThreadsEachCarryTheirOwnBytes) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        rig r(*loop);
        const auto msg = pattern(3000, uint8_t(t * kEach + i));
        r.clientSends(msg, true);
        ::send(r.dest, msg.data(), msg.size(), 0);
        ::shutdown(r.dest, SHUT_WR);
        std::vector<uint8_t> out;
        r.destReads(out, msg.size() + 1);
        const bool back = waitUntil(5s, [&] { return r.clientTakes(); });
        if (back && out == msg && r.got == msg) ok++;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 0; }));
}

}  // namespace
}  // namespace halvik::server
