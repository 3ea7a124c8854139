// Reading segment files: whole entries front to back, torn or malformed ends, and records
// too long for an upload frame.
#include "telemetry/segment_file.h"

#include <gtest/gtest.h>

namespace halvik::telemetry {
namespace {

// Joins the parts with nothing between them, so a torn piece can follow whole entries exactly as
// it would in a file.
std::vector<uint8_t> bytesOf(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Goes through appendEntry, so the whole entries in these tests have the writer's own header; only
// the broken ones are spelled out byte by byte.
std::vector<uint8_t> entry(size_t n, uint8_t fill) {
  std::vector<uint8_t> out;
  appendEntry(out, std::vector<uint8_t>(n, fill));
  return out;
}

TEST(SegmentFile, ReadsWholeEntriesAndStopsAtATornOne) {
  struct tc {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<size_t> sizes;  // of the records read, in order
  };
  // A torn entry ends the read, but an overlong one is stepped over: after the 65536-byte record
  // the reader still finds those of 65535 and 1 bytes. Four zero bytes are a complete header and
  // give one empty record, while three bytes give none.
  const std::vector<tc> cases{
      {"empty", {}, {}},
      {"short header", {0, 0, 1}, {}},
      {"header without its bytes", {0, 0, 0, 5, 'a', 'b'}, {}},
      {"empty record", {0, 0, 0, 0}, {0}},
      {"two whole entries", bytesOf({entry(3, 1), entry(70, 2)}), {3, 70}},
      {"torn last entry", bytesOf({entry(3, 1), entry(70, 2), {0, 0, 1, 0, 9, 9}}), {3, 70}},
      {"torn last header", bytesOf({entry(3, 1), {0, 0}}), {3}},
      {"length past the end of any file", bytesOf({entry(3, 1), {0xff, 0xff, 0xff, 0xff, 1}}), {3}},
      {"too long for a frame, skipped", bytesOf({entry(65536, 1), entry(65535, 2), entry(1, 3)}), {65535, 1}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = segmentRecords(c.file);
    std::vector<size_t> sizes;
    for (const auto& r : records) sizes.push_back(r.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Sizes alone would not show a wrong offset, so the second record's bytes are compared too.
  const auto two = bytesOf({entry(3, 1), entry(70, 2)});
  const auto records = segmentRecords(two);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(records[1].begin(), records[1].end()), std::vector<uint8_t>(70, 2));
}

// Names are padded to 20 digits, the width of the largest uint64_t, so text order equals number
// order. Unpadded, "999999999" would sort after "1000000000" and the oldest segment would no
// longer come first.
TEST(SegmentFile, NamesSortInTimeOrder) {
  EXPECT_EQ(segmentName(1), "00000000000000000001.seg");
  EXPECT_EQ(segmentName(1767052800123456789), "01767052800123456789.seg");
  EXPECT_LT(segmentName(999'999'999), segmentName(1'000'000'000));
}

}  // namespace
}  // namespace halvik::telemetry
