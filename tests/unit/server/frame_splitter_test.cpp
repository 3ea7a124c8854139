// Datagrams cut out of the length framing however the reads cut the stream: each whole and in
// order, a frame cut short asking only for the bytes it lacks, an end inside a frame leaving it
// unfinished, and a refused datagram stopping the split.
#include "server/frame_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "framed_datagrams.h"

namespace halvik::server {
namespace {

// Reads the stream in pieces of at most piece bytes, as the relay does: into the splitter's
// storage while a frame is cut short, else into a buffer of its own.
struct splitRun {
  std::vector<std::string> got;
  bool finished = true;  // no frame left cut short at the end
  bool askedPastFrame = false;
};
splitRun run(const std::vector<uint8_t>& stream, size_t piece) {
  splitRun out;
  frameSplitter f;
  size_t pos = 0;
  auto take = [&](std::span<const uint8_t> d) {
    out.got.emplace_back(d.begin(), d.end());
    return true;
  };
  while (pos < stream.size()) {
    auto rest = f.lacking();
    const size_t n = std::min({piece, stream.size() - pos, rest.empty() ? piece : rest.size()});
    if (!rest.empty()) {
      std::copy_n(stream.begin() + long(pos), n, rest.begin());
      if (auto d = f.filled(n)) take(*d);
    } else {
      f.split(std::span(stream).subspan(pos, n), take);
    }
    pos += n;
  }
  out.finished = f.lacking().empty();
  return out;
}

TEST(FrameSplitter, DatagramsComeWholeAndInOrderHoweverTheStreamIsCut) {
  const std::vector<std::string> dgrams = {"a", "", std::string(1400, 'q'), std::string(70, 'w'), "", "end"};
  const auto stream = framed(dgrams);
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(71), size_t(1403), stream.size()}) {
    SCOPED_TRACE(piece);
    auto r = run(stream, piece);
    EXPECT_EQ(r.got, dgrams);
    EXPECT_TRUE(r.finished);
  }
}

TEST(FrameSplitter, AStreamEndingInsideAFrameLeavesItUnfinished) {
  struct endCase {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::string> whole;
  } cases[] = {
      {"half a header", {0}, {}},
      {"a header alone", {0, 4}, {}},
      {"part of the datagram", {0, 4, 'a', 'b'}, {}},
      {"after a whole one", {0, 1, 'x', 0xff, 0xff, 'y'}, {"x"}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(64)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto r = run(c.stream, piece);
      EXPECT_EQ(r.got, c.whole);
      EXPECT_FALSE(r.finished);
    }
  }
}

TEST(FrameSplitter, AFrameCutShortAsksOnlyForWhatItLacks) {
  frameSplitter f;
  const auto stream = framed(std::vector<std::string>{"hello", "next"});
  f.split(std::span(stream).first(4), [](auto) { return true; });  // header and "he"
  EXPECT_EQ(f.lacking().size(), 3u);
  std::copy_n(stream.begin() + 4, 3, f.lacking().begin());
  auto d = f.filled(3);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(d->begin(), d->end()), "hello");
  EXPECT_TRUE(f.lacking().empty()) << "the next frame is read into a buffer of the caller's";
}

TEST(FrameSplitter, ARefusedDatagramStopsTheSplit) {
  frameSplitter f;
  const auto stream = framed(std::vector<std::string>{"one", "two", "three"});
  std::vector<std::string> seen;
  EXPECT_FALSE(f.split(stream, [&](std::span<const uint8_t> d) {
    seen.emplace_back(d.begin(), d.end());
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace halvik::server
