// The UDP relay between a loopback client and a loopback echo server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/socket.h"
#include "echo_peers.h"
#include "impair/relay.h"
#include "impair/settings.h"
#include "start_relay.h"

namespace halvik::impair {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

using test::secs;

// Same helper as in the TCP tests, bound to StartUDP; a nullptr means the failure has already been
// reported.
std::unique_ptr<Relay> startRelay(const std::string& target, std::string_view up,
                                  std::string_view down) {
  return test::startRelay(StartUDP, target, up, down);
}

base::Socket dial(const std::string& addr) {
  auto s = base::DialUDP(base::Context::Background(), addr);
  EXPECT_TRUE(s);
  return s ? std::move(*s) : base::Socket();
}

// A client that sends numbered datagrams and records the numbers that come back, in order of
// arrival, with their arrival times.
class Client {
 public:
  // The thread starts in the constructor's body, when the socket, the mutex and both vectors
  // already exist for it to use.
  explicit Client(const std::string& relay) : sock_(dial(relay)) {
    (void)sock_.SetReadBuffer(4 << 20);
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(2048);
      while (true) {
        auto n = sock_.Recv(buf);
        if (!n) {
          // A closed socket is the only way out of the loop. Other receive errors are skipped, so
          // one of them cannot end the recording early.
          if (base::Is(n.error(), base::ErrClosed)) return;
          continue;
        }
        uint32_t seq = 0;
        // The number is copied in the machine's own byte order, which works because the same
        // process wrote it in send.
        std::memcpy(&seq, buf.data(), sizeof seq);
        // Both vectors grow under one lock, so they keep equal lengths and the same index means
        // the same datagram.
        std::lock_guard lock(mu_);
        seqs_.push_back(seq);
        times_.push_back(base::Now());
      }
    });
  }
  // Close must come before join: it is what makes Recv fail with ErrClosed and lets the thread
  // finish.
  ~Client() {
    sock_.Close();
    reader_.join();
  }

  // size must be at least 4, the bytes of the number copied to the front; the rest stays zero.
  void send(uint32_t seq, size_t size) {
    std::vector<uint8_t> p(size);
    std::memcpy(p.data(), &seq, sizeof seq);
    EXPECT_FALSE(sock_.Send(p));
  }
  // Sends n datagrams, bursts of burst every pause.
  void sendMany(int n, size_t size, int burst, Duration pause) {
    for (int i = 0; i < n; i++) {
      send(static_cast<uint32_t>(i), size);
      // With burst = 10 the pause follows datagrams 9, 19, 29 and so on. burst must not be 0, as
      // it is a divisor.
      if ((i + 1) % burst == 0) std::this_thread::sleep_for(pause);
    }
  }
  // Waits until count datagrams came back or nothing came for quiet.
  void waitFor(size_t count, Duration quiet) {
    size_t seen = 0;
    Time last = base::Now();
    // Each new arrival restarts the quiet period, so the wait can last much longer than quiet
    // while datagrams keep coming. Nothing is returned, so callers check the count themselves.
    while (base::Now() - last < quiet) {
      size_t now = received();
      if (now >= count) return;
      if (now != seen) {
        seen = now;
        last = base::Now();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  size_t received() {
    std::lock_guard lock(mu_);
    return seqs_.size();
  }
  // Returns a copy, so a test can go through it without the lock while the reader keeps adding.
  std::vector<uint32_t> seqs() {
    std::lock_guard lock(mu_);
    return seqs_;
  }
  std::vector<Time> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  base::Socket sock_;
  std::mutex mu_;
  std::vector<uint32_t> seqs_;
  std::vector<Time> times_;
  std::thread reader_;
};

TEST(ImpairUdp, DelayEachWay) {
  test::UdpEcho echo;
  auto relay = startRelay(echo.addr(), "delay=20ms", "delay=10ms");
  ASSERT_TRUE(relay);
  Client c(relay->Addr());
  double sum = 0;
  for (uint32_t i = 0; i < 10; i++) {
    Time t0 = base::Now();
    c.send(i, 100);
    // Waiting for i + 1 in total keeps a single datagram in flight, so the last recorded time
    // belongs to the one just sent.
    c.waitFor(i + 1, 500ms);
    ASSERT_EQ(c.received(), i + 1);
    // Uses the reader's arrival time, not the present time, which would add up to a polling step
    // from waitFor.
    double rtt = secs(c.times().back() - t0);
    EXPECT_GE(rtt, 0.030);  // never early; late only by scheduling
    sum += rtt;
  }
  EXPECT_LE(sum / 10, 0.040);
  std::printf("udp: configured 30 ms round trip, measured mean %.2f ms\n", sum / 10 * 1e3);
}

TEST(ImpairUdp, LossNearTheSettingEachWay) {
  test::UdpEcho echo;
  auto relay = startRelay(echo.addr(), "loss=20%,seed=4", "loss=10%,seed=5");
  ASSERT_TRUE(relay);
  Client c(relay->Addr());
  // 200 bursts with a 2 ms pause after each spread the load over at least 0.4 s, so that full
  // socket buffers do not add losses of their own.
  c.sendMany(2000, 100, 10, 2ms);
  // About 2000 x 0.8 x 0.9 = 1,440 should return, so this normally ends by the quiet period, once
  // the counters have settled.
  c.waitFor(2000, 200ms);
  Counters up = relay->Up(), down = relay->Down();
  EXPECT_EQ(up.received, 2000u);
  // With loss as the only impairment, every datagram is either lost or forwarded.
  EXPECT_EQ(up.lost + up.forwarded, up.received);
  EXPECT_NEAR(static_cast<double>(up.lost) / up.received, 0.20, 0.03);
  EXPECT_EQ(down.received, up.forwarded);  // every forwarded datagram was echoed
  EXPECT_NEAR(static_cast<double>(down.lost) / down.received, 0.10, 0.03);
  EXPECT_EQ(c.received(), down.forwarded);
  std::printf("udp: loss configured 20%% / 10%%, measured %.1f%% / %.1f%%\n",
              100.0 * up.lost / up.received, 100.0 * down.lost / down.received);
}

TEST(ImpairUdp, BurstLossComesInRuns) {
  test::UdpEcho echo;
  auto relay = startRelay(echo.addr(), "burst=2%:20%,seed=8", "");
  ASSERT_TRUE(relay);
  Client c(relay->Addr());
  c.sendMany(3000, 64, 15, 2ms);
  c.waitFor(3000, 200ms);
  std::vector<uint32_t> got = c.seqs();
  std::vector<bool> seen(3000, false);
  // Marks by number, so the order of arrival does not matter; at() throws on a number that was
  // never sent.
  for (uint32_t s : got) seen.at(s) = true;
  int runs = 0, lost = 0;
  for (size_t i = 0; i < seen.size(); i++) {
    if (!seen[i]) {
      lost++;
      // A run starts at a missing number whose predecessor arrived: with 4, 5 and 9 missing, there
      // are two runs and three losses.
      if (i == 0 || seen[i - 1]) runs++;
    }
  }
  ASSERT_GT(runs, 0);
  // The link is in the bad state 0.02 / (0.02 + 0.2) = 9.1% of the time and loses everything
  // there, about 273 of 3,000.
  EXPECT_NEAR(lost / 3000.0, 0.02 / 0.22, 0.03);
  EXPECT_GT(static_cast<double>(lost) / runs, 3.0);  // about 1 / 0.2 = 5 in a row
}

TEST(ImpairUdp, ReorderingAndDuplicationAreVisible) {
  test::UdpEcho echo;
  auto relay = startRelay(echo.addr(), "reorder=20%:5ms,dup=10%,seed=3", "");
  ASSERT_TRUE(relay);
  Client c(relay->Addr());
  c.sendMany(500, 100, 1, 200us);
  // 500 datagrams plus a tenth of them twice makes about 550; the quiet period covers runs with
  // fewer duplicates.
  c.waitFor(550, 200ms);
  std::vector<uint32_t> got = c.seqs();
  std::vector<int> copies(500, 0);
  int late = 0;
  uint32_t highest = 0;
  for (size_t i = 0; i < got.size(); i++) {
    copies.at(got[i])++;
    // The count was raised just above, so 1 means the first copy. For arrivals 0, 2, 1, 1 the
    // first 1 is late and the second is a duplicate that is not counted again.
    if (i > 0 && got[i] < highest && copies[got[i]] == 1) late++;
    highest = std::max(highest, got[i]);
  }
  int twice = 0, missing = 0;
  for (int n : copies) {
    twice += n == 2;
    missing += n == 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_NEAR(twice, 50, 20);
  EXPECT_NEAR(late, 100, 35);  // the held-back fifth arrives after later packets
  EXPECT_EQ(relay->Up().duplicated, static_cast<uint64_t>(twice));
}

TEST(ImpairUdp, RateLimitHolds) {
  test::UdpEcho echo;
  // 8 mbit is 1,000,000 bytes a second. All 400,000 bytes fit in the queue, so the excess waits
  // instead of being dropped and every datagram must arrive.
  auto relay = startRelay(echo.addr(), "rate=8mbit,queue=1mb", "");
  ASSERT_TRUE(relay);
  Client c(relay->Addr());
  c.sendMany(400, 1000, 4, 2ms);  // offered at about 2 MB/s
  c.waitFor(400, 300ms);
  ASSERT_EQ(c.received(), 400u);
  std::vector<Time> t = c.times();
  // 400 arrivals span 399 gaps, so the first datagram's bytes are left out.
  double rate = 399 * 1000 / secs(t.back() - t.front());
  EXPECT_NEAR(rate, 1e6, 0.1e6);
  std::printf("udp: rate configured 1,000,000 B/s, achieved %.0f B/s (ratio %.3f)\n", rate,
              rate / 1e6);
}

TEST(ImpairUdp, PolicerDropsAboveItsRate) {
  test::UdpEcho echo;
  auto relay = startRelay(echo.addr(), "police=4mbit:8kb", "");
  ASSERT_TRUE(relay);
  Client c(relay->Addr());
  Time t0 = base::Now();
  for (uint32_t i = 0; i < 500; i++) {  // 1,000 bytes a millisecond: twice the policer
    c.send(i, 1000);
    // Sleeping until a time counted from t0 keeps late wake-ups from adding up, so the offered
    // rate holds over the whole run.
    std::this_thread::sleep_until(t0 + (i + 1) * 1ms);
  }
  // Taken before waitFor, so that the quiet time does not count as time in which the bucket
  // refills.
  double elapsed = secs(base::Now() - t0);
  c.waitFor(500, 200ms);
  Counters up = relay->Up();
  // A full bucket of 8,192 bytes plus the refill at 500,000 bytes a second: over 0.5 s that is
  // 258,192 bytes, or about 258 datagrams.
  double expected = (500e3 * elapsed + 8192) / 1000;
  EXPECT_NEAR(static_cast<double>(up.forwarded), expected, 0.1 * expected);
  EXPECT_EQ(up.policed + up.forwarded, 500u);
  EXPECT_EQ(c.received(), up.forwarded);
  std::printf("udp: policer 500,000 B/s, passed %.0f B/s (ratio %.3f) of 1,000,000 offered\n",
              up.forwarded * 1000 / elapsed, up.forwarded * 1000 / elapsed / 500e3);
}

TEST(ImpairUdp, EachClientGetsItsOwnUpstream) {
  test::UdpEcho echo;
  auto relay = startRelay(echo.addr(), "delay=1ms", "delay=1ms");
  ASSERT_TRUE(relay);
  Client a(relay->Addr()), b(relay->Addr());
  for (uint32_t i = 0; i < 5; i++) {
    a.send(i, 50);
    // The second client numbers from 100, so a reply sent to the wrong client would show up in its
    // list.
    b.send(100 + i, 50);
  }
  a.waitFor(5, 300ms);
  b.waitFor(5, 300ms);
  std::vector<uint32_t> ga = a.seqs(), gb = b.seqs();
  // Order is not the subject here, so both lists are sorted before comparing.
  std::sort(ga.begin(), ga.end());
  std::sort(gb.begin(), gb.end());
  EXPECT_EQ(ga, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gb, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
  // The echo server sees two sender addresses, one for each client, which is how the relay can
  // tell whose reply is whose.
  EXPECT_EQ(echo.peers().size(), 2u);
}

TEST(ImpairUdp, CloseDropsWhatIsHeldAndReturns) {
  test::UdpEcho echo;
  auto relay = startRelay(echo.addr(), "delay=2s", "");
  ASSERT_TRUE(relay);
  Client a(relay->Addr()), b(relay->Addr());
  a.sendMany(10, 100, 10, 0ms);
  b.sendMany(10, 100, 10, 0ms);
  // Waits up to about a second for the relay to take in all 20; Close has to run while they are
  // still inside their two-second delay.
  for (int i = 0; i < 1000 && relay->Up().received < 20; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(relay->Up().received, 20u);
  Time t0 = base::Now();
  relay->Close();
  EXPECT_LT(secs(base::Now() - t0), 0.5);
  // Nothing was forwarded, and the echo server never heard from anyone: the held datagrams were
  // dropped, not flushed.
  EXPECT_EQ(relay->Up().forwarded, 0u);
  EXPECT_TRUE(echo.peers().empty());
}

TEST(ImpairUdp, StartFailuresAreReported) {
  struct Case {
    std::string listen, target, prefix;
  } cases[] = {
      {"127.0.0.1:notaport", "127.0.0.1:9", "impair: listen udp 127.0.0.1:notaport: "},
      {"127.0.0.1:0", "127.0.0.1", "impair: target udp 127.0.0.1: "},
      {"127.0.0.1:0", "[::1:9", "impair: target udp [::1:9: "},
  };
  for (const Case& c : cases) {
    auto r = StartUDP({.listen = c.listen, .target = c.target});
    ASSERT_FALSE(r) << c.target;
    // rfind with position 0 tests for a prefix. Only the part naming the step and address is
    // fixed; the system's reason after it may vary.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace halvik::impair
