// Reading and writing a stream without waiting: what TryRead and TryWrite move, and that the
// ready hook runs once progress is possible after a call that moved nothing (and only then).
#include <gtest/gtest.h>

#include <atomic>

#include "chunk_copy.h"
#include "session/reset_error.h"
#include "stream_fixture.h"

namespace halvik::session {
namespace {

using testing::copyInto;
using testing::pattern;
using testing::streamRig;

struct hooked {
  explicit hooked(streamRig& r) : rig(r) {
    rig.stream->SetReadyHook([this] { ++runs; });
  }
  streamRig& rig;
  std::atomic<int> runs{0};
};

TEST(StreamPoll, TryReadTakesWhatIsThereAndTheHookTellsOfMore) {
  streamRig rig;
  hooked h(rig);
  std::vector<uint8_t> buf(100);
  auto r = rig.stream->TryRead(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(h.runs, 0);

  auto data = pattern(150);
  ASSERT_FALSE(rig.stream->onData(0, data, false).second);
  EXPECT_EQ(h.runs, 1) << "data after an empty TryRead";
  ASSERT_FALSE(rig.stream->onData(150, pattern(10, 9), false).second);
  EXPECT_EQ(h.runs, 1) << "nobody polled since: no second run";

  r = rig.stream->TryRead(buf);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(buf, std::vector<uint8_t>(data.begin(), data.begin() + 100));
  r = rig.stream->TryRead(buf);
  EXPECT_EQ(r.n, 60u);
  r = rig.stream->TryRead(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);

  // Delivery with the wake left to the caller: the hook runs at wakeReaders.
  ASSERT_FALSE(rig.stream->onData(160, {}, true, /*wake=*/false).second);
  EXPECT_EQ(h.runs, 1);
  rig.stream->wakeReaders();
  EXPECT_EQ(h.runs, 2) << "the FIN after an empty TryRead";
  r = rig.stream->TryRead(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.text();
}

TEST(StreamPoll, AResetEndsBothSidesAndRunsTheHook) {
  streamRig rig;
  hooked h(rig);
  rig.stream->onReset(7);
  EXPECT_EQ(h.runs, 1);
  std::vector<uint8_t> buf(10);
  auto r = rig.stream->TryRead(buf);
  const ResetError* re = base::As<ResetError>(r.err);
  ASSERT_TRUE(re) << r.err.text();
  EXPECT_EQ(re->Code, 7u);
  auto w = rig.stream->TryWrite(pattern(10));
  EXPECT_EQ(w.n, 0u);
  re = base::As<ResetError>(w.err);
  ASSERT_TRUE(re) << w.err.text();
  EXPECT_EQ(re->Code, 7u);
}

TEST(StreamPoll, TryWriteTakesUpToTheUnsentLimitAndTheHookTellsOfRoom) {
  streamRig rig;
  hooked h(rig);
  auto data = pattern(100'000);
  auto w = rig.stream->TryWrite(data);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, Stream::kMaxUnsent);
  w = rig.stream->TryWrite(std::span(data).subspan(w.n));
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(h.runs, 0);

  std::vector<uint8_t> out;
  ASSERT_TRUE(rig.stream->nextChunk(1000, copyInto(out)));
  EXPECT_EQ(h.runs, 0) << "1000 bytes of room is below the wake threshold";
  auto c = rig.stream->nextChunk(Stream::kWriterWakeRoom, copyInto(out));
  ASSERT_TRUE(c);
  EXPECT_EQ(h.runs, 1);
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin() + 1000, data.begin() + 1000 + static_cast<long>(c->len)));
  w = rig.stream->TryWrite(std::span(data).subspan(Stream::kMaxUnsent));
  EXPECT_EQ(w.n, 1000u + Stream::kWriterWakeRoom);

  rig.stream->CloseWrite();
  w = rig.stream->TryWrite(data);
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(base::Is(w.err, base::ErrClosed));
}

TEST(StreamPoll, AnExhaustedSendBudgetRunsTheHookWhenBytesComeBack) {
  streamRig rig(1 << 20, 1 << 20, /*sendBudget=*/1000);
  hooked h(rig);
  auto data = pattern(3000);
  auto w = rig.stream->TryWrite(data);
  EXPECT_EQ(w.n, 1000u) << "a grant as large as the budget";
  w = rig.stream->TryWrite(std::span(data).subspan(1000));
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(h.runs, 0);

  // Another stream of the session gives bytes back: the waiting stream hears of it.
  auto other = rig.sibling(8);
  rig.budget_->give(400);
  EXPECT_EQ(h.runs, 1);
  w = rig.stream->TryWrite(std::span(data).subspan(1000));
  EXPECT_EQ(w.n, 400u);

  // And its own acknowledged bytes do the same.
  w = rig.stream->TryWrite(std::span(data).subspan(1400));
  EXPECT_EQ(w.n, 0u);
  std::vector<uint8_t> out;
  auto c = rig.stream->nextChunk(1400, copyInto(out));
  ASSERT_TRUE(c);
  rig.stream->onAcked(*c);
  EXPECT_GE(h.runs, 2);
  w = rig.stream->TryWrite(std::span(data).subspan(1400));
  EXPECT_EQ(w.n, 1400u);
}

TEST(BudgetPoll, TryTakeNeverWaitsAndTellsEachWaiterOnce) {
  struct waiter : budgetWaiter {
    void budgetFreed() override { ++told; }
    int told = 0;
  };
  budget b(10);
  auto w = std::make_shared<waiter>();
  EXPECT_EQ(b.tryTake(4, w), 4);
  EXPECT_EQ(b.tryTake(100, w), 6);
  EXPECT_EQ(b.tryTake(1, w), 0);
  EXPECT_EQ(w->told, 0);
  b.give(3);
  EXPECT_EQ(w->told, 1);
  b.give(3);
  EXPECT_EQ(w->told, 1) << "told once per tryTake that found nothing";
  EXPECT_EQ(b.tryTake(100, w), 6);

  // A waiter that has gone is skipped; closing tells the rest and fails every later take.
  {
    auto gone = std::make_shared<waiter>();
    EXPECT_EQ(b.tryTake(1, gone), 0);
  }
  EXPECT_EQ(b.tryTake(1, w), 0);
  b.close();
  EXPECT_EQ(w->told, 2);
  b.give(5);
  EXPECT_EQ(b.tryTake(1, w), 0);
}

}  // namespace
}  // namespace halvik::session
