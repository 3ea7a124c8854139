// The sending half of a stream: chunks, flow control, retransmission, acknowledgement and the
// blocking rules of Write.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chunk_copy.h"
#include "stream_fixture.h"

namespace halvik::session {
namespace {

using testing::copyInto;
using testing::pattern;
using testing::streamRig;

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t off, uint64_t n) {
  return {v.begin() + static_cast<ptrdiff_t>(off), v.begin() + static_cast<ptrdiff_t>(off + n)};
}

TEST(StreamSend, NewDataRespectsRoomAndPeerLimit) {
  streamRig rig(1 << 20, /*sendWindow=*/250);
  auto data = pattern(300);
  ASSERT_EQ(rig.stream->Write(data).n, 300u);
  rig.stream->CloseWrite();
  std::vector<uint8_t> out;
  auto c = rig.stream->nextChunk(100, copyInto(out));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (streamChunk{4, 0, 100, false}));
  EXPECT_EQ(out, slice(data, 0, 100));
  c = rig.stream->nextChunk(1000, copyInto(out));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (streamChunk{4, 100, 150, false}));  // stops at the peer's limit, no FIN
  EXPECT_EQ(out, slice(data, 100, 150));
  EXPECT_FALSE(rig.stream->hasData());
  EXPECT_FALSE(rig.stream->nextChunk(1000, copyInto(out)));
  EXPECT_FALSE(rig.stream->onWindow(200));  // lower: nothing changes
  EXPECT_FALSE(rig.stream->onWindow(250));
  EXPECT_TRUE(rig.stream->onWindow(400));
  c = rig.stream->nextChunk(1000, copyInto(out));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (streamChunk{4, 250, 50, true}));  // the rest, with the FIN
  EXPECT_FALSE(rig.stream->hasData());
}

// The packet gets its frame from what the sink is handed, so that must be the piece returned,
// FIN included.
TEST(StreamSend, TheSinkIsHandedThePieceThatIsReturned) {
  streamRig rig;
  auto data = pattern(300);
  rig.stream->Write(data);
  rig.stream->CloseWrite();
  std::vector<streamChunk> handed;
  std::vector<std::vector<uint8_t>> bytes;
  const Stream::chunkSink record = [&](const streamChunk& c, std::span<const uint8_t> b) {
    handed.push_back(c);
    bytes.emplace_back(b.begin(), b.end());
  };
  std::vector<std::optional<streamChunk>> returned;
  returned.push_back(rig.stream->nextChunk(200, record));  // new data
  returned.push_back(rig.stream->nextChunk(200, record));  // the rest, with the FIN
  rig.stream->onLost({4, 200, 100, true});
  returned.push_back(rig.stream->nextChunk(60, record));   // part of the lost piece
  returned.push_back(rig.stream->nextChunk(60, record));   // its end, with the FIN again
  returned.push_back(rig.stream->copyChunk({4, 0, 200, false}, 1000, record));
  ASSERT_EQ(handed.size(), returned.size());
  const std::vector<streamChunk> want = {
      {4, 0, 200, false}, {4, 200, 100, true}, {4, 200, 60, false}, {4, 260, 40, true}, {4, 0, 200, false}};
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_TRUE(returned[i]) << i;
    EXPECT_EQ(*returned[i], want[i]) << i;
    EXPECT_EQ(handed[i], want[i]) << i;
    EXPECT_EQ(bytes[i], slice(data, want[i].off, want[i].len)) << i;
  }
}

TEST(StreamSend, FinAloneIsNotHeldBackByFlowControl) {
  streamRig rig(1 << 20, /*sendWindow=*/10);
  auto data = pattern(10);
  rig.stream->Write(data);
  std::vector<uint8_t> out;
  ASSERT_TRUE(rig.stream->nextChunk(100, copyInto(out)));
  rig.stream->CloseWrite();
  EXPECT_TRUE(rig.stream->hasData());
  auto c = rig.stream->nextChunk(100, copyInto(out));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (streamChunk{4, 10, 0, true}));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(rig.stream->nextChunk(100, copyInto(out)));  // sent once
  EXPECT_FALSE(rig.stream->nextChunk(0, copyInto(out)));
}

TEST(StreamSend, Retransmission) {
  struct Case {
    const char* name;
    std::vector<streamChunk> acks;  // before the loss is handled
    streamChunk lost;
    int64_t room;
    std::vector<streamChunk> want;  // what nextChunk gives, in order
  } cases[] = {
      {"lost chunk resent", {}, {4, 100, 200, false}, 1000, {{4, 100, 200, false}}},
      {"resent in pieces", {}, {4, 100, 200, false}, 150, {{4, 100, 150, false}, {4, 250, 50, false}}},
      {"acked through another copy: dropped", {{4, 100, 200, false}}, {4, 100, 200, false}, 1000, {}},
      {"below the base: dropped", {{4, 0, 300, false}}, {4, 100, 200, false}, 1000, {}},
      {"partly below the base: the rest", {{4, 0, 150, false}}, {4, 100, 200, false}, 1000, {{4, 150, 150, false}}},
      {"fin chunk acked without its fin: sent with fin from the base",
       {{4, 0, 450, false}}, {4, 400, 100, true}, 1000, {{4, 450, 50, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      streamRig rig;
      auto data = pattern(500);
      rig.stream->Write(data);
      rig.stream->CloseWrite();
      std::vector<uint8_t> out;
      while (rig.stream->nextChunk(1000, copyInto(out))) {
      }
      rig.stream->onLost(c.lost);
      for (const auto& a : c.acks) rig.stream->onAcked(a);
      for (const auto& w : c.want) {
        auto got = rig.stream->nextChunk(c.room, copyInto(out));
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, w) << c.name;
        EXPECT_EQ(out, slice(data, w.off, w.len)) << c.name;
      }
      EXPECT_FALSE(rig.stream->nextChunk(c.room, copyInto(out))) << c.name;
    }();
  }
}

TEST(StreamSend, FinOnlyResentAtBaseUntilAcked) {
  streamRig rig;
  auto data = pattern(100);
  rig.stream->Write(data);
  rig.stream->CloseWrite();
  std::vector<uint8_t> out;
  auto first = rig.stream->nextChunk(1000, copyInto(out));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->fin);
  rig.stream->onLost(*first);
  rig.stream->onAcked({4, 0, 100, false});  // data arrived, the FIN did not
  auto again = rig.stream->nextChunk(1000, copyInto(out));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (streamChunk{4, 100, 0, true}));
  // Once the FIN is acknowledged, a loss report for it changes nothing.
  rig.stream->onAcked(*again);
  rig.stream->onLost(*again);
  EXPECT_FALSE(rig.stream->hasData());
}

TEST(StreamSend, AcksTrimTheBufferAndReturnTheBudget) {
  streamRig rig(1 << 20, 1 << 20, /*sendBudget=*/1000);
  auto data = pattern(900);
  rig.stream->Write(data);
  EXPECT_EQ(rig.budget_->available(), 100);
  std::vector<uint8_t> out;
  while (rig.stream->nextChunk(300, copyInto(out))) {
  }
  // Out-of-order acknowledgement holds the bytes until the prefix is complete.
  rig.stream->onAcked({4, 300, 300, false});
  EXPECT_EQ(rig.budget_->available(), 100);
  rig.stream->onAcked({4, 0, 300, false});
  EXPECT_EQ(rig.budget_->available(), 700);
  // Copies of acknowledged data are refused; unacknowledged data can be copied.
  EXPECT_FALSE(rig.stream->copyChunk({4, 0, 300, false}, 1000, copyInto(out)));
  EXPECT_FALSE(rig.stream->copyChunk({4, 300, 300, false}, 1000, copyInto(out)));
  auto copy = rig.stream->copyChunk({4, 500, 400, false}, 250, copyInto(out));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, (streamChunk{4, 600, 250, false}));
  EXPECT_EQ(out, slice(data, 600, 250));
  EXPECT_FALSE(rig.stream->copyChunk({4, 900, 0, true}, 1000, copyInto(out)));  // a bare FIN is never copied
  rig.stream->onAcked({4, 600, 300, false});
  EXPECT_EQ(rig.budget_->available(), 1000);
}

TEST(StreamSend, DoneWhenBothDirectionsFinish) {
  streamRig rig;
  auto data = pattern(50);
  rig.stream->Write(data);
  rig.stream->CloseWrite();
  std::vector<uint8_t> out;
  auto c = rig.stream->nextChunk(1000, copyInto(out));
  ASSERT_TRUE(c);
  EXPECT_FALSE(rig.stream->onData(0, data, true).first);  // ours is not acknowledged yet
  EXPECT_TRUE(rig.stream->onAcked(*c));
}

TEST(StreamSend, ResetReturnsTheBudgetAndStopsSending) {
  streamRig rig(1 << 20, 1 << 20, 1000);
  auto data = pattern(600);
  rig.stream->Write(data);
  std::vector<uint8_t> out;
  ASSERT_TRUE(rig.stream->nextChunk(100, copyInto(out)));
  rig.stream->Reset(0);
  EXPECT_EQ(rig.budget_->available(), 1000);
  EXPECT_FALSE(rig.stream->hasData());
  EXPECT_FALSE(rig.stream->nextChunk(100, copyInto(out)));
  rig.stream->onLost({4, 0, 100, false});
  EXPECT_FALSE(rig.stream->nextChunk(100, copyInto(out)));
}

TEST(StreamSend, EmptyWriteAndWriteAfterCloseWrite) {
  streamRig rig;
  EXPECT_EQ(rig.stream->Write({}).n, 0u);
  EXPECT_FALSE(rig.stream->Write({}).err);
  rig.stream->CloseWrite();
  auto data = pattern(10);
  auto w = rig.stream->Write(data);
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(base::Is(w.err, base::ErrClosed));
  EXPECT_EQ(w.err.text(), "use of closed network connection");
}

// A peer that takes everything the stream offers and acknowledges it, counting how much it
// acknowledged before the writer returned.
TEST(StreamSend, LargeWriteReturnsOnlyAfterMostIsAcked) {
  streamRig rig(1 << 20, UINT64_MAX);
  const size_t total = 5 << 20;
  auto data = pattern(total);
  std::atomic<bool> writerDone{false};
  std::atomic<uint64_t> ackedAtReturn{0};
  std::atomic<uint64_t> acked{0};
  std::thread writer([&] {
    auto r = rig.stream->Write(data);
    EXPECT_EQ(r.n, total);
    ackedAtReturn = acked.load();
    writerDone = true;
  });
  std::vector<uint8_t> out;
  std::vector<uint8_t> received;
  while (acked.load() < total) {
    auto c = rig.stream->nextChunk(16384, copyInto(out));
    if (!c) {
      if (writerDone && !rig.stream->hasData()) break;
      std::this_thread::yield();
      continue;
    }
    received.insert(received.end(), out.begin(), out.end());
    rig.stream->onAcked(*c);
    acked += c->len;
  }
  writer.join();
  EXPECT_GE(ackedAtReturn.load(), total - Stream::kMaxSendBuffer);
  EXPECT_EQ(received, data);
}

TEST(StreamSend, BlockedWriterWokenByCloseWrite) {
  streamRig rig(1 << 20, UINT64_MAX);
  auto data = pattern(200'000);
  IOResult r;
  std::thread writer([&] { r = rig.stream->Write(data); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  rig.stream->CloseWrite();
  writer.join();
  EXPECT_EQ(r.n, Stream::kMaxUnsent);  // filled up to the unsent limit, then blocked
  EXPECT_TRUE(base::Is(r.err, base::ErrClosed));
}

TEST(StreamSend, BlockedWriterWokenByClosedBudget) {
  streamRig rig(1 << 20, UINT64_MAX, /*sendBudget=*/1000);
  auto data = pattern(5000);
  IOResult r;
  std::thread writer([&] { r = rig.stream->Write(data); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  rig.budget_->close();
  writer.join();
  EXPECT_EQ(r.n, 1000u);
  EXPECT_TRUE(base::Is(r.err, base::ErrClosed));
}

// A blocked writer is woken only once enough room for it has opened, or once the stream can
// send nothing more for now: here the peer's window stops sending with less room open than
// the writer's remainder, and the writer must still take what fits.
TEST(StreamSend, BlockedWriterWokenWhenTheWindowStopsSending) {
  streamRig rig(1 << 20, /*sendWindow=*/20'000);
  const size_t total = Stream::kMaxUnsent + 30'000;
  auto data = pattern(total);
  auto appends = [&] {
    std::lock_guard lk(rig.host->mu);
    return rig.host->actives;
  };
  auto waitAppends = [&](int n) {
    auto until = base::Now() + std::chrono::seconds(5);
    while (appends() < n && base::Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return appends() >= n;
  };
  IOResult r;
  std::thread writer([&] { r = rig.stream->Write(data); });
  ASSERT_TRUE(waitAppends(1));  // filled to the unsent limit, then blocked
  std::vector<uint8_t> out;
  auto c = rig.stream->nextChunk(100'000, copyInto(out));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->len, 20'000u);  // up to the peer's window
  EXPECT_TRUE(waitAppends(2)) << "the writer took the 20,000 bytes of room";
  EXPECT_TRUE(rig.stream->onWindow(1 << 20));
  ASSERT_TRUE(rig.stream->nextChunk(16'384, copyInto(out)));  // room for the writer's last 10,000
  writer.join();
  EXPECT_EQ(r.n, total);
  EXPECT_FALSE(r.err);
}


// A writer blocked on a full budget or send buffer, while a reader waits on the same stream:
// the peer takes small pieces and acknowledges each in three parts, so room comes back a few
// hundred bytes at a time. The writer must still be woken every time and move everything, and
// the reader must still be woken by data once it arrives.
TEST(StreamSend, BlockedWriterCompletesWhileAcksFreeRoomInSmallPieces) {
  struct roomCase {
    const char* name;
    int64_t budget;
  };
  const roomCase cases[] = {
      {"the session budget is the limit", 48'000},
      {"the stream's buffer is the limit", 1 << 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamRig rig(1 << 20, UINT64_MAX, c.budget);
    const size_t total = 3 << 20;
    auto data = pattern(total);
    std::atomic<bool> writerDone{false}, readerDone{false};
    IOResult wr, rd;
    std::vector<uint8_t> readBuf(16);
    std::thread reader([&] {
      rd = rig.stream->Read(readBuf);
      readerDone = true;
    });
    std::thread writer([&] {
      wr = rig.stream->Write(data);
      writerDone = true;
    });
    std::vector<uint8_t> out, received;
    auto until = base::Now() + std::chrono::seconds(30);
    while (received.size() < total && base::Now() < until) {
      auto piece = rig.stream->nextChunk(1'200, copyInto(out));
      if (!piece) {
        std::this_thread::yield();
        continue;
      }
      received.insert(received.end(), out.begin(), out.end());
      uint64_t third = piece->len / 3;
      rig.stream->onAcked({piece->id, piece->off, third, false});
      rig.stream->onAcked({piece->id, piece->off + third, third, false});
      rig.stream->onAcked({piece->id, piece->off + 2 * third, piece->len - 2 * third, piece->fin});
    }
    EXPECT_EQ(received.size(), total) << "sending stalled with the writer waiting";
    auto untilDone = base::Now() + std::chrono::seconds(5);
    while (!writerDone && base::Now() < untilDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(writerDone.load()) << "the writer was not woken for the last room";
    auto echo = pattern(16, 9);
    EXPECT_FALSE(rig.stream->onData(0, echo, false).second);
    untilDone = base::Now() + std::chrono::seconds(5);
    while (!readerDone && base::Now() < untilDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(readerDone.load()) << "the reader was not woken by data";
    rig.stream->Reset(1);  // frees a writer or reader left waiting, so that the test ends
    writer.join();
    reader.join();
    EXPECT_EQ(wr.n, total);
    EXPECT_FALSE(wr.err);
    EXPECT_EQ(received, data);
    EXPECT_EQ(rd.n, echo.size());
    EXPECT_EQ(rig.budget_->available(), c.budget);
  }
}

}  // namespace
}  // namespace halvik::session
