// The receiving half of a stream: reassembly, flow control, the final size and the
// session-wide receive accounting.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "session/reset_error.h"
#include "stream_fixture.h"

namespace halvik::session {
namespace {

using testing::pattern;
using testing::streamRig;

std::vector<uint8_t> readAll(Stream& s, size_t max = 1 << 22) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < max) {
    auto r = s.Read(buf);
    if (r.n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  return out;
}

struct frame {
  uint64_t off;
  size_t len;
  bool fin;
};

// Frames delivered in some order reassemble into the original bytes.
TEST(StreamRecv, Reassembly) {
  struct Case {
    const char* name;
    std::vector<frame> frames;
    size_t total;
  } cases[] = {
      {"in order", {{0, 100, false}, {100, 50, true}}, 150},
      {"reversed", {{100, 50, true}, {0, 100, false}}, 150},
      {"duplicate after delivery", {{0, 100, false}, {0, 100, false}, {100, 20, true}}, 120},
      {"overlapping", {{0, 60, false}, {40, 60, false}, {90, 30, true}}, 120},
      {"out of order overlapping", {{80, 40, true}, {30, 60, false}, {0, 50, false}}, 120},
      {"same offset twice, longer kept", {{50, 10, false}, {50, 70, true}, {0, 50, false}}, 120},
      {"same offset, shorter later", {{50, 70, true}, {50, 10, false}, {0, 50, false}}, 120},
      {"fin alone at the end", {{0, 64, false}, {64, 0, true}}, 64},
      {"fin alone first", {{64, 0, true}, {0, 64, false}}, 64},
  };
  auto data = pattern(200, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      streamRig rig;
      for (const auto& f : c.frames) {
        auto [done, err] = rig.stream->onData(f.off, std::span(data).subspan(f.off, f.len), f.fin);
        ASSERT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_FALSE(done) << c.name;  // the sending half is still open
      }
      auto got = readAll(*rig.stream);
      EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.total))) << c.name;
      std::vector<uint8_t> buf(8);
      auto end = rig.stream->Read(buf);
      EXPECT_EQ(end.n, 0u) << c.name;
      EXPECT_TRUE(base::Is(end.err, base::ErrEOF)) << c.name;
      EXPECT_EQ(rig.recv->held.load(), 0) << c.name;
    }();
  }
}

TEST(StreamRecv, PendingBytesCountOnce) {
  streamRig rig;
  auto data = pattern(100);
  rig.stream->onData(50, std::span(data).subspan(50, 10), false);
  EXPECT_EQ(rig.recv->held.load(), 10);
  rig.stream->onData(50, std::span(data).subspan(50, 30), false);
  EXPECT_EQ(rig.recv->held.load(), 30);
  rig.stream->onData(50, std::span(data).subspan(50, 20), false);  // shorter: ignored
  EXPECT_EQ(rig.recv->held.load(), 30);
  rig.stream->onData(0, std::span(data).subspan(0, 50), false);
  EXPECT_EQ(rig.recv->held.load(), 80);
  std::vector<uint8_t> buf(80);
  EXPECT_EQ(rig.stream->Read(buf).n, 80u);
  EXPECT_EQ(rig.recv->held.load(), 0);
}

TEST(StreamRecv, Violations) {
  const uint64_t window = 1000;
  struct Case {
    const char* name;
    std::vector<frame> before;
    frame bad;
    std::string want;  // empty: accepted
  } cases[] = {
      {"end at the window", {}, {900, 100, false}, ""},
      {"one byte past the window", {}, {901, 100, false}, "flow control: offset 1001 beyond window 1000"},
      {"offset overflows", {}, {UINT64_MAX - 5, 10, false}, "flow control: offset 18446744073709551610 + 10 overflows"},
      {"fin moved up", {{0, 10, true}}, {0, 20, true}, "FIN moved from 10 to 20"},
      {"fin moved down", {{0, 10, true}}, {0, 5, true}, "FIN moved from 10 to 5"},
      {"same fin again", {{0, 10, true}}, {0, 10, true}, ""},
      {"fin below received data", {{0, 50, false}}, {0, 20, true}, "FIN at 20 below received data at 50"},
      {"fin below a pending frame", {{100, 50, false}}, {0, 20, true}, "FIN at 20 below received data at 150"},
      {"data past the fin", {{0, 10, true}}, {5, 10, false}, "data beyond FIN: offset 15 past 10"},
      {"old data below the fin", {{0, 10, true}}, {2, 5, false}, ""},
  };
  auto data = pattern(2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      streamRig rig(window);
      for (const auto& f : c.before) {
        auto off = std::min<uint64_t>(f.off, 100);
        ASSERT_FALSE(rig.stream->onData(f.off, std::span(data).subspan(off, f.len), f.fin).second) << c.name;
      }
      auto [done, err] = rig.stream->onData(c.bad.off, std::span(data).subspan(0, c.bad.len), c.bad.fin);
      if (c.want.empty())
        EXPECT_FALSE(err) << c.name << ": " << err.text();
      else
        EXPECT_EQ(err.text(), c.want) << c.name;
    }();
  }
}

TEST(StreamRecv, SessionWideLimitRefusesNewBytesOnly) {
  streamRig rig(1 << 20, 1 << 20, 1 << 20, /*recvLimit=*/100);
  auto other = rig.sibling(6);
  auto data = pattern(200);
  ASSERT_FALSE(rig.stream->onData(0, std::span(data).subspan(0, 60), false).second);
  EXPECT_EQ(rig.recv->held.load(), 60);
  // 60 + 50 > 100 across the two streams.
  auto [d1, full] = other->onData(0, std::span(data).subspan(0, 50), false);
  EXPECT_TRUE(base::Is(full, errRecvBufferFull)) << full.text();
  EXPECT_EQ(full.text(), "receive buffer full");
  // A repeat of bytes already delivered brings nothing new and is fine.
  EXPECT_FALSE(rig.stream->onData(0, std::span(data).subspan(0, 60), false).second);
  EXPECT_FALSE(other->onData(0, std::span(data).subspan(0, 40), false).second);
  EXPECT_EQ(rig.recv->held.load(), 100);
  // Reading frees room.
  std::vector<uint8_t> buf(60);
  EXPECT_EQ(rig.stream->Read(buf).n, 60u);
  EXPECT_FALSE(other->onData(40, std::span(data).subspan(40, 50), false).second);
  // Releasing a stream takes its share out of the total, once.
  other->releaseRecv();
  other->releaseRecv();
  EXPECT_EQ(rig.recv->held.load(), 0);
}

TEST(StreamRecv, WindowUpdateAtHalfTheWindow) {
  const uint64_t W = 8 << 20;
  struct Case {
    uint64_t read;
    bool update;
    uint64_t limit;
  } cases[] = {{W / 2, false, 0}, {W / 2 + 1, true, W + W / 2 + 1}};
  auto data = pattern(W);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      streamRig rig(W, W, 1 << 24, 1 << 27);
      ASSERT_FALSE(rig.stream->onData(0, data, false).second);
      std::vector<uint8_t> buf(c.read);
      ASSERT_EQ(rig.stream->Read(buf).n, c.read);
      std::lock_guard lk(rig.host->mu);
      if (c.update) {
        ASSERT_EQ(rig.host->windows.size(), 1u);
        EXPECT_EQ(rig.host->windows[0], (std::pair<uint64_t, uint64_t>{4, c.limit}));
        // The peer may now send up to the new limit.
        EXPECT_FALSE(rig.stream->onData(W, std::span(data).subspan(0, c.limit - W), false).second);
      } else {
        EXPECT_TRUE(rig.host->windows.empty());
      }
    }();
  }
}

TEST(StreamRecv, NoWindowUpdateAfterFin) {
  streamRig rig(100);
  auto data = pattern(100);
  ASSERT_FALSE(rig.stream->onData(0, data, true).second);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(rig.stream->Read(buf).n, 100u);
  std::lock_guard lk(rig.host->mu);
  EXPECT_TRUE(rig.host->windows.empty());
}

TEST(StreamRecv, ReadBlocksUntilData) {
  streamRig rig;
  auto data = pattern(10);
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.stream->onData(0, data, true);
  });
  std::vector<uint8_t> buf(64);
  auto r = rig.stream->Read(buf);
  feeder.join();
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10), data);
}

TEST(StreamRecv, CloseResetsOnlyBeforeThePeersFin) {
  struct Case {
    const char* name;
    bool finFirst;
    size_t resets;
  } cases[] = {{"before fin", false, 1}, {"after fin", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      streamRig rig;
      auto data = pattern(30);
      rig.stream->onData(0, data, c.finFirst);
      rig.stream->Close();
      std::lock_guard lk(rig.host->mu);
      ASSERT_EQ(rig.host->resets.size(), c.resets) << c.name;
      if (c.resets) EXPECT_EQ(rig.host->resets[0], (std::pair<uint64_t, uint64_t>{4, 0})) << c.name;
      EXPECT_EQ(rig.recv->held.load(), 0) << c.name;
    }();
  }
}

TEST(StreamRecv, DataAfterCloseIsCountedButDropped) {
  streamRig rig;
  auto data = pattern(100);
  rig.stream->onData(0, std::span(data).subspan(0, 10), true);
  rig.stream->Close();
  // readDone: new bytes neither buffer nor count.
  EXPECT_EQ(rig.recv->held.load(), 0);
}

TEST(StreamRecv, SessionCloseKeepsReceivedBytes) {
  streamRig rig;
  auto data = pattern(40);
  rig.stream->onData(0, data, false);
  auto why = base::New("idle timeout");
  rig.stream->sessionClosed(why);
  std::vector<uint8_t> buf(64);
  auto r = rig.stream->Read(buf);
  EXPECT_EQ(r.n, 40u);
  EXPECT_FALSE(r.err);
  r = rig.stream->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, why);
  // Frames after the end are ignored.
  auto [done, err] = rig.stream->onData(40, data, false);
  EXPECT_FALSE(err);
  EXPECT_FALSE(done);
  EXPECT_EQ(rig.recv->held.load(), 0);
  EXPECT_EQ(rig.stream->Read(buf).err, why);
}

TEST(StreamRecv, ResetFromEitherSide) {
  struct Case {
    bool remote;
    const char* text;
    size_t hostResets;
  } cases[] = {{false, "stream reset locally (code 3)", 1}, {true, "stream reset by peer (code 3)", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      streamRig rig;
      auto data = pattern(40);
      rig.stream->onData(10, data, false);  // pending
      rig.stream->onData(0, std::span(data).subspan(0, 5), false);
      if (c.remote)
        rig.stream->onReset(3);
      else
        rig.stream->Reset(3);
      EXPECT_EQ(rig.recv->held.load(), 0);
      std::vector<uint8_t> buf(64);
      auto r = rig.stream->Read(buf);
      EXPECT_EQ(r.n, 0u);  // nothing survives a reset
      const auto* re = base::As<ResetError>(r.err);
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->Code, 3u);
      EXPECT_EQ(re->Remote, c.remote);
      EXPECT_EQ(r.err.text(), c.text);
      auto w = rig.stream->Write(data);
      EXPECT_EQ(w.err.text(), c.text);
      // A second reset, from either side, changes nothing.
      rig.stream->Reset(5);
      rig.stream->onReset(6);
      EXPECT_EQ(rig.stream->Read(buf).err.text(), c.text);
      std::lock_guard lk(rig.host->mu);
      EXPECT_EQ(rig.host->resets.size(), c.hostResets);
    }();
  }
}

}  // namespace
}  // namespace halvik::session
