// Bulk transfers over one impaired path: every byte arrives intact, in both directions at once,
// and a one-way upload is counted in full by the server.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include "impaired_rig.h"

namespace halvik::sending {
namespace {

// Uploads n bytes to the server's sink and returns the count it answers (-1: no answer).
int64_t sinkCount(session::Session& s, uint64_t n) {
  auto st = s.OpenStream("sink");
  if (!st.ok()) return -1;
  std::vector<uint8_t> chunk(256 << 10);
  for (uint64_t sent = 0; sent < n;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - sent));
    fillPattern(std::span(chunk).first(len), 9, sent);
    auto w = (*st)->Write(std::span(chunk).first(len));
    if (w.err) return -1;
    sent += w.n;
  }
  (*st)->CloseWrite();
  std::array<uint8_t, 8> count{};
  size_t got = 0;
  while (got < count.size()) {
    auto r = (*st)->Read(std::span(count).subspan(got));
    if (r.n == 0) return -1;
    got += r.n;
  }
  uint64_t total = 0;
  for (uint8_t b : count) total = total << 8 | b;
  return static_cast<int64_t>(total);
}

struct bulkCase {
  const char* name;
  std::vector<route> paths;
  uint64_t size;
  bool expectLoss;
};

const bulkCase kBulk[] = {
    {"udp, 2% loss each way, 40 ms RTT",
     {{"udp", true, "delay=20ms,loss=2%,seed=3", "delay=20ms,loss=2%,seed=4"}}, 8 << 20, true},
    {"udp, 2% loss in bursts, 40 ms RTT",
     {{"udp", true, "delay=20ms,burst=0.005:0.25,seed=5", "delay=20ms,burst=0.005:0.25,seed=6"}},
     8 << 20, true},
    {"tcp, 40 ms RTT with jitter",
     {{"tcp", false, "delay=20ms,jitter=3ms", "delay=20ms,jitter=3ms"}}, 8 << 20, false},
    // Rate-limited so that the slower path is needed too.
    {"two lossy udp paths of 20 and 60 ms RTT",
     {{"udp", true, "delay=10ms,loss=2%,rate=30mbit,seed=13",
       "delay=10ms,loss=2%,rate=30mbit,seed=14"},
      {"udp2", true, "delay=30ms,loss=2%,rate=30mbit,seed=15",
       "delay=30ms,loss=2%,rate=30mbit,seed=16"}},
     8 << 20, true},
};

void PrintTo(const bulkCase& c, std::ostream* os) { *os << c.name; }

class BulkEcho : public ::testing::TestWithParam<bulkCase> {};

TEST_P(BulkEcho, EchoBothWaysIntact) {
  const auto& c = GetParam();
  impairedRig rig(c.paths);
  ASSERT_EQ(rig.setupError(), "");
  ASSERT_TRUE(rig.waitFor([&] { return rig.client().NumPaths() == static_cast<int>(c.paths.size()); }, 5s));
  auto out = echoPattern(rig.client(), c.size, 17);
  EXPECT_EQ(out.written, c.size) << out.writeErr;
  EXPECT_EQ(out.readBack, c.size) << out.readErr;
  EXPECT_EQ(out.firstBad, -1);
  EXPECT_EQ(out.readErr, "");
  EXPECT_LT(out.took, 15s);
  auto st = rig.client().Stats();
  if (c.expectLoss) {
    // The relay really dropped packets, and the client noticed and resent.
    for (size_t i = 0; i < c.paths.size(); ++i)
      EXPECT_GT(rig.relay(i).Up().lost + rig.relay(i).Down().lost, 0u) << "path " << i;
    EXPECT_GT(st.PacketsLost, 0u);
  }
  EXPECT_FALSE(rig.client().Done().IsSet()) << rig.client().Err().text();
}

INSTANTIATE_TEST_SUITE_P(Paths, BulkEcho, ::testing::ValuesIn(kBulk),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Bulk, OneWayUploadCountedInFull) {
  impairedRig rig({{"udp", true, "delay=20ms,loss=2%,seed=7", "delay=20ms,loss=2%,seed=8"}});
  ASSERT_EQ(rig.setupError(), "");
  const uint64_t n = 16 << 20;
  EXPECT_EQ(sinkCount(rig.client(), n), static_cast<int64_t>(n));
  // The server's acknowledgements crossed a lossy way back too; nothing ended the session.
  EXPECT_GT(rig.relay(0).Down().lost, 0u);
  EXPECT_FALSE(rig.client().Done().IsSet());
}

TEST(Bulk, SeveralStreamsAtOnceStayApart) {
  impairedRig rig({{"udp", true, "delay=20ms,loss=2%,seed=9", "delay=20ms,loss=2%,seed=10"}});
  ASSERT_EQ(rig.setupError(), "");
  constexpr int kStreams = 4;
  std::vector<echoOutcome> outs(kStreams);
  std::vector<std::thread> ts;
  for (int i = 0; i < kStreams; ++i)
    ts.emplace_back([&, i] { outs[i] = echoPattern(rig.client(), 2 << 20, 100 + i); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(outs[i].readBack, 2u << 20) << "stream " << i << ": " << outs[i].readErr;
    EXPECT_EQ(outs[i].firstBad, -1) << "stream " << i;
  }
}

}  // namespace
}  // namespace halvik::sending
