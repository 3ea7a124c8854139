// The upload exchange against an in-memory server: the request, batches of whole segments,
// torn entries, the reply rules, and what stays on disk after each kind of failure.
#include <gtest/gtest.h>

#include <thread>

#include "upload_rig.h"

namespace halvik::telemetry {
namespace {

using testing::confirmAll;
using testing::Upload;
using testing::fakeLogServer;
using testing::receivedUpload;
namespace fs = std::filesystem;

TEST_F(Upload, SendsTheRequestAndDeletesWhatTheServerConfirmed) {
  for (int i = 0; i < 5; ++i) col->Event("stats", {{"count", i}});
  // Read before the upload, because a confirmed upload deletes the file these records come from.
  const auto sealed = sealedRecords();
  const auto before = segmentNames();
  ASSERT_EQ(before.size(), 1u);

  auto n = upload();
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(server->got.line, "{\"id\":\"" + col->InstallID() + "\",\"v\":1}");
  EXPECT_EQ(server->got.records, sealed);
  EXPECT_TRUE(server->halfClosed);
  EXPECT_GE(server->closes, 1);
  EXPECT_TRUE(segmentNames().empty());

  // Later events start a new segment.
  col->Event("stats", {{"count", 9}});
  ASSERT_EQ(segmentNames().size(), 1u);
  EXPECT_NE(segmentNames()[0], before[0]);
}

// The rig resets opens on each upload, so both zero checks concern the call just before them.
// Turning logging off wipes the first segment; the second is written afterwards, and the disabled
// upload must neither send nor delete it, which leaves one file.
TEST_F(Upload, DoesNothingWhileDisabledOrEmpty) {
  auto n = upload();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(opens, 0);

  writeSegment("00000000000000000001.seg", 1, 10);
  col->SetEnabled(false);
  writeSegment("00000000000000000002.seg", 1, 10);
  n = upload();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(segmentNames().size(), 1u);
}

TEST_F(Upload, ATornLastEntryIsLeftOutAndItsFileDeleted) {
  std::vector<uint8_t> bytes;
  for (uint8_t i = 1; i <= 3; ++i) appendEntry(bytes, std::vector<uint8_t>(50, i));
  // The header promises 100 bytes and only 10 follow, so reading stops here and keeps the three
  // whole records before it.
  const auto header = entryHeader(100);
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), 10, 0xee);  // the writer died here
  std::ofstream(logs() / "00000000000000000001.seg", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file holding only a torn header counts no record; it goes with the batch.
  std::ofstream(logs() / "00000000000000000002.seg", std::ios::binary).write("\0\0", 2);

  auto n = upload();
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 3u);
  ASSERT_EQ(server->got.records.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(server->got.records[i], std::vector<uint8_t>(50, i + 1));
  EXPECT_TRUE(segmentNames().empty());
}

TEST_F(Upload, SegmentsWithoutRecordsAreDeletedWithoutAStream) {
  // The literal is split because a, b and c are hex digits and would otherwise join the \x09
  // escape. The length 7 is the four header bytes plus three of the promised nine; it is passed
  // explicitly since the data starts with zero bytes.
  std::ofstream(logs() / "00000000000000000001.seg", std::ios::binary).write("\0\0\0\x09" "abc", 7);
  std::ofstream(logs() / "00000000000000000002.seg", std::ios::binary);
  auto n = upload();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(segmentNames().empty());
}

TEST_F(Upload, ThreeMiBGoInBatchesOfJustOverOneMiB) {
  // Twelve segments of 256 KiB, 64 records each, every record filled with its segment's number.
  for (uint8_t i = 0; i < 12; ++i) writeSegment(segmentName(1000 + i), 64, 4092, i);
  std::vector<size_t> batches;
  uint8_t nextFill = 0;
  // Three rounds are expected; the cap of five makes an upload that deletes nothing fail the test
  // instead of looping forever.
  for (int round = 0; round < 5 && !segmentNames().empty(); ++round) {
    auto n = upload();
    ASSERT_TRUE(n.ok()) << n.error().text();
    const auto& got = server->got;
    ASSERT_EQ(*n, got.records.size());
    // A remainder would mean that a segment was split between two batches.
    ASSERT_EQ(got.records.size() % 64, 0u);
    batches.push_back(got.records.size() / 64);
    for (const auto& r : got.records) {
      ASSERT_EQ(r.size(), 4092u);
      // The expected number moves by at most one per record, so a skipped or reordered segment
      // fails the next check.
      if (r[0] != nextFill) nextFill++;  // oldest first, whole segments in order
      ASSERT_EQ(r[0], nextFill);
    }
    // Steps past the last segment of this batch. After a first batch of segments 0 to 4 it is 5,
    // which is both the fill the next batch must start with and the offset of the oldest file
    // left, segmentName(1005).
    nextFill++;
    // Written through the 64 KiB buffer, not a write per record.
    EXPECT_LE(got.writes, got.bytes / (65536 - 4094) + 2);
    // The oldest files went; the rest wait for the next round.
    const auto left = segmentNames();
    if (!left.empty()) EXPECT_EQ(left.front(), segmentName(1000 + nextFill));
  }
  // An entry takes 4 + 4092 = 4096 bytes, so 64 of them make 256 KiB and four segments exactly 1
  // MiB. A fifth still joins, giving full batches of 1.25 MiB, and the last two segments go in the
  // third round.
  EXPECT_EQ(batches, (std::vector<size_t>{5, 5, 2}));
  EXPECT_TRUE(segmentNames().empty());
}

struct replyCase {
  const char* name;
  std::optional<std::string> reply;  // nullopt: the server never answers
  const char* err;                   // nullptr: success, and the files are gone
};

struct Replies : Upload, ::testing::WithParamInterface<replyCase> {};

// The 40 and 2 records lie in separate files, so the confirmed count has to cover the whole batch
// and not one segment.
TEST_P(Replies, OnlyAFullConfirmationDeletesTheFiles) {
  writeSegment("00000000000000000001.seg", 40, 30);
  writeSegment("00000000000000000002.seg", 2, 30);
  const replyCase& c = GetParam();
  // The short timeout matters to the silent case: the fake's Read waits until the stream is
  // closed, then returns the closed-connection error which that case expects. The other replies
  // are ready as soon as the client half-closes.
  auto n = upload([&](const receivedUpload&) { return c.reply; }, std::chrono::milliseconds(300));
  if (!c.err) {
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, 42u);
    EXPECT_TRUE(segmentNames().empty());
    return;
  }
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), c.err);
  EXPECT_EQ(segmentNames().size(), 2u);
  // The server did receive everything; without a valid confirmation the files stay all the same,
  // so the same records can be sent again.
  EXPECT_EQ(server->got.records.size(), 42u);
}

// The count must match exactly, so one over fails like one short. Spaces and a carriage return
// around the line are ignored, but text after the number is not. "ok 42" without its newline is no
// reply even though the count is right, and 64 letters plus a newline exceed the line limit.
INSTANTIATE_TEST_SUITE_P(
    Lines, Replies,
    ::testing::Values(
        replyCase{"all", "ok 42\n", nullptr},
        replyCase{"all_with_spaces", " ok 42 \r\n", nullptr},
        replyCase{"one_short", "ok 41\n", "telemetry: server stored \"ok 41\" of 42"},
        replyCase{"one_over", "ok 43\n", "telemetry: server stored \"ok 43\" of 42"},
        replyCase{"refusal", "error: disk full\n", "telemetry: server stored \"error: disk full\" of 42"},
        replyCase{"trailing_text", "ok 42 more\n", "telemetry: server stored \"ok 42 more\" of 42"},
        replyCase{"negative", "ok -42\n", "telemetry: server stored \"ok -42\" of 42"},
        replyCase{"no_number", "ok\n", "telemetry: server stored \"ok\" of 42"},
        replyCase{"upper_case", "OK 42\n", "telemetry: server stored \"OK 42\" of 42"},
        replyCase{"no_newline", "ok 42", "telemetry: no reply: EOF"},
        replyCase{"too_long", std::string(64, 'o') + "\n", "telemetry: no reply: line longer than 64 bytes"},
        replyCase{"silent", std::nullopt, "telemetry: no reply: use of closed network connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// The stream is made by hand here because the rig's opener always succeeds. Both errors come back
// with their text unchanged, and a stream that was opened has to be closed even when its first
// write fails.
TEST_F(Upload, FailuresBeforeTheReplyKeepTheFiles) {
  writeSegment("00000000000000000001.seg", 3, 30);
  auto n = col->Upload([]() -> base::Result<tun::StreamPtr> { return base::New("session: no path"); });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "session: no path");
  EXPECT_EQ(segmentNames().size(), 1u);

  auto refusing = std::make_shared<fakeLogServer>(confirmAll);
  refusing->failWrites = true;
  n = col->Upload([&]() -> base::Result<tun::StreamPtr> { return tun::StreamPtr(refusing); });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "write refused");
  EXPECT_GE(refusing->closes, 1);
  EXPECT_EQ(segmentNames().size(), 1u);
}

// The reply function runs inside the fake's CloseWrite, in the middle of the exchange, so Event
// has to work while an upload is under way; if the upload held a lock that Event needs, this test
// would hang. The confirmation covers only the "start" event, so the later one must not sit in a
// file that gets deleted.
TEST_F(Upload, EventsDuringAnUploadStayForTheNext) {
  col->Event("start", {});
  auto n = upload([&](const receivedUpload& u) -> std::optional<std::string> {
    col->Event("stats", {{"count", 7}});  // while the server holds the batch
    return confirmAll(u);
  });
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1u);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["count"], 7);
}

}  // namespace
}  // namespace halvik::telemetry
