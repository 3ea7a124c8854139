// The poller: readiness reported with each descriptor's key and for the directions watched
// only, changes of interest, removal, time-outs and a wake from another thread.
#include "base/poller.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/socket.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

// Two connected TCP sockets on loopback: the poller watches one, the test drives the other.
struct pair {
  pair() {
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().text();
    if (!l) return;
    auto d = DialTCP(Context::Background(), l->Addr());
    auto a = l->Accept();
    EXPECT_TRUE(d && a);
    if (!d || !a) return;
    watched = std::move(*d);
    peer = std::move(*a);
  }
  Socket watched, peer;
};

const uint8_t kByte[1] = {'x'};

std::vector<Poller::Event> wait(Poller& p, Duration timeout = 100ms) {
  std::vector<Poller::Event> ev(8);
  auto n = p.Wait(ev, timeout);
  EXPECT_TRUE(n) << n.error().text();
  ev.resize(n ? *n : 0);
  return ev;
}

TEST(Poller, ReportsTheWatchedDirectionsWithTheirKeys) {
  auto p = Poller::Make();
  ASSERT_TRUE(p) << p.error().text();
  pair a, b;
  ASSERT_FALSE((*p)->Add(a.watched.fd(), 11, true, false));
  ASSERT_FALSE((*p)->Add(b.watched.fd(), 22, true, false));
  EXPECT_TRUE(wait(**p, 50ms).empty()) << "nothing to read yet";

  ASSERT_FALSE(b.peer.Write(kByte));
  auto ev = wait(**p);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].key, 22u);
  EXPECT_TRUE(ev[0].readable);
  EXPECT_FALSE(ev[0].writable) << "writing is not watched";
  EXPECT_EQ(wait(**p).size(), 1u) << "still ready: reported again";

  // Watched for writing instead (with a new key): a socket with room is ready at once.
  ASSERT_FALSE((*p)->Modify(b.watched.fd(), 33, false, true));
  ev = wait(**p);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].key, 33u);
  EXPECT_TRUE(ev[0].writable);
  EXPECT_FALSE(ev[0].readable);

  ASSERT_FALSE((*p)->Remove(b.watched.fd()));
  EXPECT_TRUE(wait(**p, 50ms).empty()) << "removed";
  EXPECT_TRUE((*p)->Remove(b.watched.fd())) << "removing twice is an error";

  // The peer goes away: a reader learns it.
  ASSERT_FALSE(a.peer.Close());
  ev = wait(**p);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].key, 11u);
  EXPECT_TRUE(ev[0].readable);
}

TEST(Poller, WaitEndsAtItsTimeOutOrAtAWake) {
  auto p = Poller::Make();
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(**p, 80ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 70ms);

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*p)->Wake();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(**p, -1ns).empty());  // no limit: only the wake ends it
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  waker.join();

  (*p)->Wake();  // before the wait: the next one returns at once
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(**p, 5s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace halvik::base
