// The TCP relay between a loopback client and a loopback echo server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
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
using base::Time;

using test::secs;

// Binds the shared helper to StartTCP. It gives nullptr after a failure, so each caller asserts on
// the relay before using it.
std::unique_ptr<Relay> startRelay(const std::string& target, std::string_view up,
                                  std::string_view down) {
  return test::startRelay(StartTCP, target, up, down);
}

// Fatal gtest assertions need a function returning void, so a failed dial is recorded with EXPECT
// and an empty socket goes back to the caller.
base::Socket dial(const std::string& addr) {
  auto s = base::DialTCP(base::Context::Background(), addr);
  EXPECT_TRUE(s);
  if (!s) return base::Socket();
  (void)s->SetDeadline(base::Now() + 10s);  // a broken relay fails the test instead of hanging
  return std::move(*s);
}

// The fixed seed gives the same bytes on every run, and the varied content makes a swapped,
// repeated or missing piece show up when the echo is compared.
std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Writes data in chunks on a thread of its own, reads the echo, and returns it with the time
// the last byte arrived.
std::vector<uint8_t> echoThrough(base::Socket& s, const std::vector<uint8_t>& data, Time* done) {
  // Writing has to overlap with reading: if a megabyte were written before any echo was read, the
  // buffers along both ways could fill and neither side would move on.
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 16'384) {
      size_t n = std::min<size_t>(16'384, data.size() - off);
      // A true result is an error. The writer just stops, and the missing bytes surface as a
      // failed ReadFull below.
      if (s.Write(std::span<const uint8_t>(data.data() + off, n))) return;
    }
  });
  std::vector<uint8_t> got(data.size());
  base::Error err = s.ReadFull(got);
  *done = base::Now();
  // The join comes after the time is taken, so the writer's winding down is not measured, and
  // before the return, because the thread uses this call's references.
  writer.join();
  EXPECT_FALSE(err) << err.text();
  return got;
}

TEST(ImpairTcp, DelayEachWay) {
  test::TcpEcho echo;
  auto relay = startRelay(echo.addr(), "delay=15ms", "delay=10ms");
  ASSERT_TRUE(relay);
  base::Socket s = dial(relay->Addr());
  uint8_t b[1] = {7};
  ASSERT_FALSE(s.Write(b));  // the first exchange also waits for the upstream connection
  ASSERT_FALSE(s.ReadFull(b));
  double sum = 0;
  for (int i = 0; i < 5; i++) {
    Time t0 = base::Now();
    ASSERT_FALSE(s.Write(b));
    ASSERT_FALSE(s.ReadFull(b));
    double rtt = secs(base::Now() - t0);
    // 15 ms up plus 10 ms down makes 25 ms, the least a round trip can take.
    EXPECT_GE(rtt, 0.025);  // never early; late only by scheduling
    sum += rtt;
  }
  // The mean, not each trip, gets the upper limit, so one late wake-up does not fail the test. It
  // leaves 10 ms for scheduling.
  EXPECT_LE(sum / 5, 0.035);
  std::printf("tcp: configured 25 ms round trip, measured mean %.2f ms\n", sum / 5 * 1e3);
}

TEST(ImpairTcp, BytesArriveIntactAndInOrderUnderJitter) {
  test::TcpEcho echo;
  // Jitter varies the delay between 0 and 4 ms on the way up, which would let chunks pass each
  // other if order were not kept. The queue on the way down holds only a 64th of the data, so a
  // full queue must not cost bytes either.
  auto relay = startRelay(echo.addr(), "delay=2ms,jitter=2ms,rate=400mbit",
                          "delay=1ms,jitter=1ms,queue=16kb");
  ASSERT_TRUE(relay);
  base::Socket s = dial(relay->Addr());
  std::vector<uint8_t> data = randomBytes(1 << 20);
  Time done;
  EXPECT_EQ(echoThrough(s, data, &done), data);
  // Read after the whole echo is back; equal counts show that the relay took in each byte once in
  // each direction.
  EXPECT_EQ(relay->Up().receivedBytes, data.size());
  EXPECT_EQ(relay->Down().receivedBytes, data.size());
}

TEST(ImpairTcp, RateLimitHolds) {
  test::TcpEcho echo;
  // 16 mbit is 2,000,000 bytes a second, so the 1,000,000 bytes need about half a second. Only the
  // way up is limited.
  auto relay = startRelay(echo.addr(), "rate=16mbit,queue=32kb", "");
  ASSERT_TRUE(relay);
  base::Socket s = dial(relay->Addr());
  std::vector<uint8_t> data = randomBytes(1'000'000);
  Time t0 = base::Now();
  Time done;
  EXPECT_EQ(echoThrough(s, data, &done), data);
  double rate = static_cast<double>(data.size()) / secs(done - t0);
  // The band runs from 1.7 to 2.3 MB/s. The time also includes setting up the upstream connection,
  // which lowers the result a little.
  EXPECT_NEAR(rate, 2e6, 0.15 * 2e6);
  std::printf("tcp: rate configured 2,000,000 B/s, achieved %.0f B/s (ratio %.3f)\n", rate,
              rate / 2e6);
}

TEST(ImpairTcp, EndOfStreamTravelsAfterTheData) {
  test::TcpEcho echo;
  auto relay = startRelay(echo.addr(), "delay=20ms", "delay=5ms");
  ASSERT_TRUE(relay);
  base::Socket s = dial(relay->Addr());
  const uint8_t msg[] = {'a', 'b', 'c'};
  ASSERT_FALSE(s.Write(msg));
  // The end of the stream is sent while the relay still holds the three bytes for their 20 ms, so
  // it has to wait its turn behind them.
  ASSERT_FALSE(s.CloseWrite());
  uint8_t got[3] = {};
  ASSERT_FALSE(s.ReadFull(got));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(msg, msg + 3));
  uint8_t more[1];
  auto n = s.Read(more);
  ASSERT_FALSE(n);
  // End of file tells an orderly finish from a reset or from the deadline set in dial.
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().text();
}

TEST(ImpairTcp, CloseEndsLiveConnections) {
  test::TcpEcho echo;
  auto relay = startRelay(echo.addr(), "rate=1mbit,queue=16kb", "delay=50ms");
  ASSERT_TRUE(relay);
  base::Socket s = dial(relay->Addr());
  std::vector<uint8_t> data = randomBytes(1 << 20);  // eight seconds at this rate
  // The write is expected to be cut off by the relay's Close, so its result is ignored.
  std::thread writer([&] { (void)s.Write(data); });
  std::vector<uint8_t> some(1000);
  ASSERT_FALSE(s.ReadFull(some));  // the relay is carrying the connection
  Time t0 = base::Now();
  relay->Close();
  // Over eight seconds of data was offered, so returning within half a second shows that Close
  // does not drain it.
  EXPECT_LT(secs(base::Now() - t0), 0.5);
  std::vector<uint8_t> rest(data.size());
  // Asks for the full size although 1,000 bytes were already read, so it can finish only with an
  // error.
  base::Error err = s.ReadFull(rest);  // ends instead of waiting for the deadline
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, base::ErrDeadlineExceeded)) << err.text();
  // The socket is closed before the join because the writer may still be inside Write.
  s.Close();
  writer.join();
}

TEST(ImpairTcp, UnreachableTargetClosesTheClient) {
  // A listener closed at once leaves a port that refuses connections.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The address has to be taken while the listener is still open.
  std::string dead = l->Addr();
  (void)l->Close();
  auto relay = startRelay(dead, "", "");
  ASSERT_TRUE(relay);
  // The dial succeeds even so, since the relay itself accepts the client; the refused upstream
  // shows only in the Read below.
  base::Socket s = dial(relay->Addr());
  uint8_t b[1];
  auto n = s.Read(b);
  ASSERT_FALSE(n);
  // Either an end of file or a reset will do; running into the deadline would mean the client was
  // left hanging.
  EXPECT_FALSE(base::Is(n.error(), base::ErrDeadlineExceeded)) << n.error().text();
}

TEST(ImpairTcp, RefusesWhatAByteStreamCannotTake) {
  for (const char* opts : {"loss=1%", "burst=0.1:0.5", "reorder=5%", "dup=1%", "police=1mbit"}) {
    auto s = ParseSettings(opts);
    // The parser accepts these options, so the refusal comes from StartTCP. Setting one in a
    // single direction is enough.
    ASSERT_TRUE(s);
    auto r = StartTCP({.listen = "127.0.0.1:0", .target = "127.0.0.1:9", .down = *s});
    ASSERT_FALSE(r) << opts;
    EXPECT_EQ(r.error().text(),
              "impair: loss, burst loss, reordering, duplication and policing apply to udp only");
  }
}

}  // namespace
}  // namespace halvik::impair
