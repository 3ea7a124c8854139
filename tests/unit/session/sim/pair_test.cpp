// A client and a server session over simulated paths on a simulated clock: echoes both ways
// through loss, reordering, latency and rate limits, a quiet path removed while data moves on,
// failover from a dead path to the one left, and a resume after the only path fell silent.
#include <gtest/gtest.h>

#include <algorithm>

#include "../echo_checks.h"
#include "support/session_pair.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::linkShape;
using testing::sessionPair;
constexpr auto kDatagram = transport::Kind::Datagram;
constexpr auto kStream = transport::Kind::Stream;

// n bytes of a seeded pattern, eight from each splitmix64 step.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < n; ++k) v[i + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  return v;
}

// An echo through the pair, run as the pair's steps: the client writes data on a stream to
// "echo:7" and reads what comes back, the server accepts the stream and writes back what it
// reads; both close their side once done. Nothing blocks.
struct echoRun {
  echoRun(sessionPair& pr, std::vector<uint8_t> d) : data(std::move(d)) {
    echoed.reserve(data.size());
    back.reserve(data.size());
    auto s = pr.client().OpenStream("echo:7");
    if (s.ok()) st = *s;
    pr.onStep([this, &pr] { step(pr.server()); });
  }
  void step(Session& server) {
    if (!st) return;
    if (!closedUp) {
      auto w = st->TryWrite(std::span(data).subspan(written));
      written += w.n;
      if (w.err) writeErr = w.err.text();
      if (written == data.size() || w.err) closedUp = !st->CloseWrite();
    }
    if (!peer) peer = server.TryAccept();
    if (peer) {
      drain(*peer, echoed, upDone, readErr);
      while (sentBack < echoed.size()) {
        auto w = peer->TryWrite(std::span(echoed).subspan(sentBack));
        sentBack += w.n;
        if (w.n == 0) break;
      }
      if (upDone && sentBack == echoed.size() && !closedDown) closedDown = !peer->CloseWrite();
    }
    drain(*st, back, backDone, readErr);
  }
  static void drain(Stream& s, std::vector<uint8_t>& into, bool& done, std::string& err) {
    static thread_local std::vector<uint8_t> buf(64 << 10);
    while (!done) {
      auto r = s.TryRead(buf);
      into.insert(into.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.n > 0) continue;
      if (r.err) {
        done = true;
        if (!base::Is(r.err, base::ErrEOF)) err = r.err.text();
      }
      return;
    }
  }
  bool finished() const { return backDone; }
  // The first offset where the echo differs from what was written; -1: none.
  int64_t firstBad() const {
    auto [a, b] = std::mismatch(back.begin(), back.end(), data.begin(), data.end());
    return a == back.end() ? -1 : a - back.begin();
  }

  std::vector<uint8_t> data;
  std::shared_ptr<Stream> st, peer;
  size_t written = 0, sentBack = 0;
  bool closedUp = false, closedDown = false, upDone = false, backDone = false;
  std::vector<uint8_t> echoed, back;
  std::string writeErr, readErr;
};

bool hasEvent(const sessionPair& pr, const std::string& e) {
  const auto& ev = pr.events();
  return std::find(ev.begin(), ev.end(), e) != ev.end();
}

struct echoCase {
  const char* name;
  transport::Kind kind;
  linkShape up, down;
  size_t size;
  bool lossy;  // the shapes drop packets
};

void PrintTo(const echoCase& c, std::ostream* os) { *os << c.name; }

class SimEcho : public ::testing::TestWithParam<echoCase> {};

TEST_P(SimEcho, EchoBothWays) {
  const auto& c = GetParam();
  sessionPair pr;
  pr.addPath("mem", c.kind, c.up, c.down);
  echoRun run(pr, pattern(c.size, 7));
  ASSERT_NE(run.st, nullptr);
  ASSERT_TRUE(pr.runUntil([&] { return run.finished(); }, 60s))
      << run.back.size() << " bytes back after " << pr.elapsed().count() << " ns";
  EXPECT_EQ(run.written, c.size);
  ASSERT_NE(run.peer, nullptr);
  EXPECT_EQ(run.peer->Dest(), "echo:7");
  EXPECT_EQ(run.echoed.size(), c.size);
  EXPECT_EQ(run.readErr, "");
  EXPECT_EQ(run.firstBad(), -1);
  EXPECT_EQ(run.back.size(), c.size);
  // Both directions finish once the last acknowledgements arrive.
  EXPECT_TRUE(pr.runUntil([&] { return pr.client().NumStreams() == 0 && pr.server().NumStreams() == 0; }, 3s));
  testing::expectEchoFinished(pr.client(), pr.server(), c.size, c.lossy);
  EXPECT_FALSE(pr.client().Done().IsSet()) << pr.client().Err().text();
}

constexpr linkShape kNear{.latency = 1ms};
constexpr linkShape kLossy{.latency = 1ms, .lossEvery = 7};
constexpr linkShape kReordering{.latency = 5ms, .reorderEvery = 5, .reorderBy = 12ms};
constexpr linkShape kSlowUp{.latency = 40ms, .bytesPerSec = 1'000'000};
constexpr linkShape kFastDown{.latency = 5ms, .bytesPerSec = 12'500'000};

INSTANTIATE_TEST_SUITE_P(
    Shapes, SimEcho,
    ::testing::Values(echoCase{"datagram", kDatagram, kNear, kNear, 1 << 20, false},
                      echoCase{"stream", kStream, kNear, kNear, 1 << 20, false},
                      echoCase{"datagram_losing_every_7th", kDatagram, kLossy, kLossy, 1 << 19, true},
                      echoCase{"datagram_reordering_every_5th", kDatagram, kReordering, kReordering,
                               1 << 19, false},
                      echoCase{"slow_far_uplink", kDatagram, kSlowUp, kFastDown, 1 << 19, false},
                      echoCase{"stream_slow_far_uplink", kStream, kSlowUp, kFastDown, 1 << 19, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An idle path is only found silent once it carries something again (here a keep-alive, while
// the data moves over the other path), and its removal leaves the session up.
TEST(SimPair, QuietPathIsRemovedAndDataMovesOn) {
  sessionPair pr(Config{.KeepAlive = 1s, .NoPadding = true});
  pr.addPath("one", kDatagram);
  auto st = *pr.client().OpenStream("x:1");
  std::shared_ptr<Stream> peer;
  ASSERT_TRUE(pr.runUntil([&] { return (peer = pr.server().TryAccept()) != nullptr; }, 1s));
  // Path "one" turns into a black hole in both directions; then data is written.
  const linkShape hole{.lossEvery = 1};
  pr.reshape("one", hole, hole);
  pr.addPath("two", kDatagram);
  std::vector<uint8_t> data(200'000, 7), got;
  size_t written = 0;
  bool closed = false, upDone = false;
  std::string err;
  pr.onStep([&] {
    if (!closed) {
      written += st->TryWrite(std::span(data).subspan(written)).n;
      if (written == data.size()) closed = !st->CloseWrite();
    }
    echoRun::drain(*peer, got, upDone, err);
  });
  ASSERT_TRUE(pr.runUntil([&] { return upDone; }, 30s)) << got.size() << " bytes arrived";
  EXPECT_EQ(got, data);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(pr.runUntil([&] { return hasEvent(pr, "client: one down: path silent"); }, 8s));
  std::vector<std::string> clientDowns;
  for (const auto& e : pr.events())
    if (e.starts_with("client: ") && e.find(" down: ") != std::string::npos) clientDowns.push_back(e);
  EXPECT_EQ(clientDowns, std::vector<std::string>{"client: one down: path silent"});
  EXPECT_EQ(pr.client().NumPaths(), 1);
  EXPECT_FALSE(pr.client().Done().IsSet());
}

// Two paths of 8 Mbit/s each way carry an echo; the first falls silent in both directions in
// the middle of it.
struct failoverCase {
  const char* name;
  transport::Kind second;
  base::Duration deathAfter;  // of the transfer
};

void PrintTo(const failoverCase& c, std::ostream* os) { *os << c.name; }

class SimFailover : public ::testing::TestWithParam<failoverCase> {};

constexpr linkShape kShaped{.latency = 5ms, .bytesPerSec = 1'000'000};

TEST_P(SimFailover, DeadPathRemovedTransferFinishes) {
  const auto& c = GetParam();
  sessionPair pr(Config{.KeepAlive = 1s, .NoPadding = true});
  pr.addPath("udp", kDatagram, kShaped, kShaped);
  pr.addPath("second", c.second, kShaped, kShaped);
  const size_t n = 1 << 20;  // about half a second over the two paths
  const base::Time start = pr.now();
  echoRun run(pr, pattern(n, 31));
  ASSERT_TRUE(pr.runUntil([&] { return pr.now() - start >= c.deathAfter; }, 10s));
  ASSERT_FALSE(run.finished()) << "the transfer outlives the path";
  ASSERT_GT(pr.carried("udp", 0), 10u) << "both paths carried data";
  const uint64_t carriedBefore = pr.carried("second", 0);
  const linkShape hole{.lossEvery = 1};
  pr.reshape("udp", hole, hole);
  EXPECT_TRUE(pr.runUntil([&] { return run.finished(); }, 8s)) << run.back.size() << " bytes back";
  EXPECT_EQ(run.back.size(), n) << run.readErr;
  EXPECT_EQ(run.firstBad(), -1);
  EXPECT_EQ(run.readErr, "");
  EXPECT_EQ(run.writeErr, "");
  EXPECT_TRUE(pr.runUntil([&] { return hasEvent(pr, "client: udp down: path silent"); }, 10s))
      << ::testing::PrintToString(pr.events());
  // The second path carried the rest alone and the session stayed up, the second path with it.
  EXPECT_GT(pr.carried("second", 0), carriedBefore);
  EXPECT_EQ(pr.client().NumPaths(), 1);
  EXPECT_FALSE(pr.client().Done().IsSet()) << pr.client().Err().text();
  for (const auto& e : pr.events()) EXPECT_FALSE(e.find("second down") != std::string::npos) << e;
  EXPECT_LT(pr.now() - start, 8s) << "no stall until a stall deadline";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimFailover,
    ::testing::Values(failoverCase{"udp_beside_udp", kDatagram, 150ms}, failoverCase{"udp_beside_tcp", kStream, 150ms},
                      // The client's last ACK for the server's TCP data once rode a probe on the
                      // dead UDP path; the server then waited for it until its stall deadline.
                      failoverCase{"udp_beside_tcp_early", kStream, 40ms},
                      failoverCase{"udp_beside_tcp_late", kStream, 300ms},
                      failoverCase{"udp_beside_tcp_at_the_end", kStream, 420ms}),
    [](const auto& info) { return std::string(info.param.name); });

// The pair replays a case exactly: with the same seed, two runs of a lossy, reordering
// two-path echo and the keep-alives after it (at jittered times) take the same number of steps
// and packets to the same simulated moment.
TEST(SimPair, SameCourseOnEveryRun) {
  struct course {
    base::Duration took;
    uint64_t steps, sent, lost;
    bool operator==(const course&) const = default;
  };
  auto run = [] {
    sessionPair pr(Config{.KeepAlive = 200ms, .NoPadding = true});
    pr.addPath("one", kDatagram, kReordering, kLossy);
    pr.addPath("two", kStream, kShaped, kShaped);
    echoRun echo(pr, pattern(1 << 18, 3));
    EXPECT_TRUE(pr.runUntil([&] { return echo.finished(); }, 30s));
    EXPECT_EQ(echo.firstBad(), -1);
    pr.runFor(3s);
    auto st = pr.client().Stats();
    return course{pr.elapsed(), pr.steps(), st.PacketsSent, st.PacketsLost};
  };
  course a = run(), b = run();
  EXPECT_GT(a.lost, 0u);
  EXPECT_TRUE(a == b) << "took " << a.took.count() << " and " << b.took.count() << " ns, " << a.steps
                      << " and " << b.steps << " steps, " << a.sent << " and " << b.sent << " packets";
}

// The only path falls silent mid-transfer and is removed; a path joined afterwards resumes the
// session, and the transfer finishes on it.
TEST(SimPair, ResumeAfterTheOnlyPathFellSilent) {
  sessionPair pr(Config{.KeepAlive = 1s, .NoPadding = true});
  pr.addPath("one", kDatagram, kShaped, kShaped);
  const size_t n = 1 << 19;
  echoRun run(pr, pattern(n, 5));
  ASSERT_TRUE(pr.runUntil([&] { return run.back.size() > n / 4; }, 5s));
  const linkShape hole{.lossEvery = 1};
  pr.reshape("one", hole, hole);
  ASSERT_TRUE(pr.runUntil([&] { return pr.client().NumPaths() == 0; }, 10s));
  EXPECT_TRUE(hasEvent(pr, "client: one down: path silent")) << ::testing::PrintToString(pr.events());
  EXPECT_FALSE(pr.client().Done().IsSet());
  pr.addPath("two", kDatagram, kShaped, kShaped, true);
  EXPECT_TRUE(pr.runUntil([&] { return run.finished(); }, 10s)) << run.back.size() << " bytes back";
  EXPECT_EQ(run.firstBad(), -1);
  EXPECT_EQ(run.back.size(), n);
  EXPECT_EQ(pr.client().Stats().Resumes, 1u);
  EXPECT_EQ(pr.server().Stats().Resumes, 1u);
  EXPECT_TRUE(pr.runUntil([&] { return pr.server().NumPaths() == 1; }, 10s));
  EXPECT_TRUE(hasEvent(pr, "server: one down: path silent")) << ::testing::PrintToString(pr.events());
  EXPECT_FALSE(pr.server().Done().IsSet()) << pr.server().Err().text();
}

}  // namespace
}  // namespace halvik::session
