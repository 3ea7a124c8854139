// Datagrams received coalesced (a segmented send arriving whole) come out one by one, in order,
// the same as they were sent; over-long ones are skipped; errors leave the rest for later.
#include "transport/coalesced_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/context.h"

namespace halvik::transport {
namespace {

using namespace std::chrono_literals;

// The bytes depend on both index and position: datagram 0 starts with 0, datagram 1 with 31,
// datagram 2 with 62. Swapped or shifted data therefore shows up in the comparison.
std::vector<uint8_t> datagram(size_t i, size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t k = 0; k < n; k++) d[k] = uint8_t(i * 31 + k);
  return d;
}

TEST(CoalescedReader, SegmentedSendsComeOutOneByOne) {
  // The four pairs cover coalescing on and off, each with copied and viewed reads; the expected
  // output is the same for all.
  for (auto [coalescing, viewed] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(coalescing ? "coalescing" : "one datagram per receive");
    SCOPED_TRACE(viewed ? "viewed in place" : "copied out");
    auto srv = base::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(srv.ok());
    if (coalescing) ASSERT_FALSE(srv->SetReceiveCoalescing());
    auto cli = base::DialUDP(base::Context::Background(), srv->LocalAddr());
    ASSERT_TRUE(cli.ok());
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < 5; i++) sent.push_back(datagram(i, 1350));
    // Boundaries in a coalesced receive are found from one segment size, so only the last datagram
    // of a run may be shorter: 5 * 1350 + 7 = 6757 bytes.
    sent.push_back(datagram(5, 7));
    std::vector<std::span<const uint8_t>> parts(sent.begin(), sent.end());
    ASSERT_FALSE(cli->SendSegmented(parts));
    // Not added to the expected list: the reader is made for 2048 bytes, so datagram 7 must follow
    // datagram 5 directly.
    ASSERT_FALSE(cli->Send(datagram(6, 3000)));  // longer than the reader takes
    ASSERT_FALSE(cli->Send(datagram(7, 40)));
    sent.push_back(datagram(7, 40));
    (void)srv->SetReadDeadline(base::Now() + 2s);
    CoalescedReader r(2048);
    // Starts with foreign content, so a read that appended or kept the old length would fail the
    // first comparison.
    std::vector<uint8_t> p(10, 0xFF);
    for (size_t i = 0; i < sent.size(); i++) {
      if (viewed) {
        std::span<const uint8_t> v;
        ASSERT_FALSE(r.NextView(*srv, v)) << i;
        // The view owns nothing, so its bytes are copied out before the next read.
        p.assign(v.begin(), v.end());
      } else {
        ASSERT_FALSE(r.Next(*srv, p)) << i;
      }
      EXPECT_EQ(p, sent[i]) << i;
    }
    (void)srv->SetReadDeadline(base::Now() - 1s);
    std::span<const uint8_t> v;
    // With everything taken, the past deadline makes this read fail at once instead of waiting,
    // which also shows that no extra datagram was left over.
    EXPECT_TRUE(base::Is(viewed ? r.NextView(*srv, v) : r.Next(*srv, p), base::ErrDeadlineExceeded));
  }
}

// The hook runs only when the socket has nothing queued, just before the read waits: not for
// datagrams already queued nor for those left over from a coalesced receive. Here it sends the
// datagram that the waiting read then returns.
TEST(CoalescedReader, TheWaitHookRunsOnlyWhenNothingIsQueued) {
  auto srv = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok());
  ASSERT_FALSE(srv->SetReceiveCoalescing());
  auto cli = base::DialUDP(base::Context::Background(), srv->LocalAddr());
  ASSERT_TRUE(cli.ok());
  (void)srv->SetReadDeadline(base::Now() + 2s);
  int waits = 0;
  const std::function<void()> hook = [&] {
    // Sends on the first call alone, so the counter would reveal a second run without another
    // datagram arriving.
    if (++waits == 1) (void)cli->Send(datagram(9, 100));
  };
  std::vector<std::vector<uint8_t>> run{datagram(0, 1350), datagram(1, 1350), datagram(2, 1350)};
  std::vector<std::span<const uint8_t>> parts(run.begin(), run.end());
  ASSERT_FALSE(cli->SendSegmented(parts));
  CoalescedReader r(2048);
  std::span<const uint8_t> v;
  for (size_t i = 0; i < run.size(); i++) {
    ASSERT_FALSE(r.NextView(*srv, v, &hook)) << i;
    EXPECT_TRUE(std::ranges::equal(v, run[i])) << i;
    EXPECT_EQ(waits, 0) << "datagram " << i << " was queued";
  }
  std::vector<uint8_t> p;
  // Nothing is queued when this read begins, so the datagram it returns can only come from the
  // hook. Without the hook the read would end at the deadline.
  ASSERT_FALSE(r.Next(*srv, p, &hook));
  EXPECT_EQ(waits, 1) << "nothing queued: the hook, then the wait";
  EXPECT_EQ(p, datagram(9, 100));
}

TEST(CoalescedReader, LeftoversSurviveAnError) {
  auto srv = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok());
  ASSERT_FALSE(srv->SetReceiveCoalescing());
  auto cli = base::DialUDP(base::Context::Background(), srv->LocalAddr());
  ASSERT_TRUE(cli.ok());
  std::vector<std::vector<uint8_t>> sent = {datagram(0, 100), datagram(1, 100), datagram(2, 60)};
  std::vector<std::span<const uint8_t>> parts(sent.begin(), sent.end());
  (void)srv->SetReadDeadline(base::Now() + 2s);
  ASSERT_FALSE(cli->SendSegmented(parts));
  // Probes the system first: 100 + 100 + 60 arriving as 260 bytes with segment size 100 means that
  // runs are kept whole. If the first receive brings just 100, there would be no leftovers to
  // test.
  std::vector<uint8_t> whole(65536);
  size_t segment = 0;
  auto n = srv->RecvCoalesced(whole, &segment);
  ASSERT_TRUE(n.ok()) << n.error().text();
  if (*n == 100) GTEST_SKIP() << "this system hands local segmented sends over one by one";
  EXPECT_EQ(*n, 260u);
  EXPECT_EQ(segment, 100u);

  // The probe consumed the first run, so the reader needs another.
  ASSERT_FALSE(cli->SendSegmented(parts));
  CoalescedReader r(2048);
  std::vector<uint8_t> p;
  // Takes in the whole run, returns the first 100 bytes and keeps the other 160.
  ASSERT_FALSE(r.Next(*srv, p));
  EXPECT_EQ(p, sent[0]);
  // From here on the socket cannot supply anything, so the next two datagrams must come from what
  // the reader kept.
  ASSERT_FALSE(srv->Close());
  for (size_t i = 1; i < sent.size(); i++) {
    ASSERT_FALSE(r.Next(*srv, p)) << i;
    EXPECT_EQ(p, sent[i]) << i;
  }
  // The socket's error reaches the caller once the leftovers are used up.
  EXPECT_TRUE(base::Is(r.Next(*srv, p), base::ErrClosed));
}

}  // namespace
}  // namespace halvik::transport
