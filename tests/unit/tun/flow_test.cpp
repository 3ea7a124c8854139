// The datagram framing over a stream.
#include "tun/flow.h"

#include <gtest/gtest.h>

#include "mem_stream.h"

namespace halvik::tun {
namespace {

using testpkt::MemStream;
using Bytes = std::vector<uint8_t>;

TEST(WriteFrame, OneWriteOfLengthAndDatagram) {
  struct Case {
    size_t n;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {300, true}, {65535, true}, {65536, false}, {70000, false}};
  for (auto c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.n);
    [&] {
      MemStream s;
      Bytes d(c.n);
      for (size_t i = 0; i < c.n; ++i) d[i] = static_cast<uint8_t>(i % 251);
      base::Error err = WriteFrame(s, d);
      if (!c.ok) {
        EXPECT_TRUE(base::Is(err, ErrDatagramTooLarge)) << c.n;
        EXPECT_EQ(err.text(), "flow: datagram too large");
        EXPECT_TRUE(s.writes.empty()) << c.n;
        return;
      }
      ASSERT_FALSE(err) << c.n;
      ASSERT_EQ(s.writes.size(), 1u) << c.n;
      const Bytes& w = s.writes[0];
      ASSERT_EQ(w.size(), c.n + 2);
      EXPECT_EQ((size_t{w[0]} << 8) | w[1], c.n);
      EXPECT_TRUE(std::equal(d.begin(), d.end(), w.begin() + 2)) << c.n;
    }();
  }
}

TEST(ReadFrame, FramesAcrossArbitraryReadBoundaries) {
  MemStream s;
  // Three frames (empty, 3 bytes, 2 bytes) delivered one byte, then odd pieces, at a time.
  Bytes all{0, 0, 0, 3, 'a', 'b', 'c', 0, 2, 'x', 'y'};
  s.chunks = {{all[0]}, {all[1], all[2]}, Bytes(all.begin() + 3, all.begin() + 6),
              Bytes(all.begin() + 6, all.end())};
  Bytes buf(kMaxDatagram);
  std::vector<Bytes> got;
  for (;;) {
    auto d = ReadFrame(s, buf);
    if (!d) {
      EXPECT_TRUE(base::Is(d.error(), base::ErrEOF)) << "clean end between frames";
      break;
    }
    got.emplace_back(d->begin(), d->end());
  }
  EXPECT_EQ(got, (std::vector<Bytes>{{}, {'a', 'b', 'c'}, {'x', 'y'}}));
}

TEST(ReadFrame, MalformedAndFailingStreams) {
  const base::Error reset = base::New("stream reset");
  struct Case {
    const char* name;
    Bytes bytes;
    base::Error end;
    base::Error want;
  } cases[] = {
      {"nothing", {}, base::ErrEOF, base::ErrEOF},
      {"half a header", {0}, base::ErrEOF, base::ErrUnexpectedEOF},
      {"header only", {0, 5}, base::ErrEOF, base::ErrUnexpectedEOF},
      {"short payload", {0, 5, 1, 2, 3, 4}, base::ErrEOF, base::ErrUnexpectedEOF},
      {"largest frame cut", {0xff, 0xff, 1}, base::ErrEOF, base::ErrUnexpectedEOF},
      {"error before a frame", {}, reset, reset},
      {"error inside a frame", {0, 4, 1}, reset, reset},
  };
  Bytes buf(kMaxDatagram);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      MemStream s;
      if (!c.bytes.empty()) s.chunks = {c.bytes};
      s.end = c.end;
      auto d = ReadFrame(s, buf);
      ASSERT_FALSE(d) << c.name;
      EXPECT_TRUE(base::Is(d.error(), c.want)) << c.name << ": " << d.error().text();
    }();
  }
}

}  // namespace
}  // namespace halvik::tun
