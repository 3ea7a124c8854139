// The length framing put together piece by piece: whole packets of any cut, the length's
// bounds, and never a byte asked for past the packet.
#include "server/frame_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace halvik::server {
namespace {

using S = frameAssembler::state;

// Feeds bytes in pieces of at most piece bytes; the state at the end and the bytes taken.
std::pair<S, size_t> feed(frameAssembler& f, const std::vector<uint8_t>& bytes, size_t piece) {
  size_t pos = 0;
  S st = S::more;
  while (st == S::more && pos < bytes.size()) {
    auto room = f.room();
    const size_t n = std::min({room.size(), piece, bytes.size() - pos});
    std::copy_n(bytes.begin() + ptrdiff_t(pos), n, room.begin());
    pos += n;
    st = f.filled(n);
  }
  return {st, pos};
}

TEST(FrameAssembler, CasesOfLengthAndCut) {
  std::vector<uint8_t> five{0, 5, 1, 2, 3, 4, 5, 9, 9};  // a packet of 5, then bytes of the next
  std::vector<uint8_t> atMax{0x10, 0x00};
  atMax.resize(2 + 4096, 7);
  std::vector<uint8_t> overMax{0x10, 0x01};
  overMax.resize(2 + 4097, 7);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t piece;
    S want;
    size_t taken;
  } cases[] = {
      {"whole in one piece, the next left alone", five, 64, S::whole, 7},
      {"a byte at a time", five, 1, S::whole, 7},
      {"three bytes at a time", five, 3, S::whole, 7},
      {"the longest allowed", atMax, 1000, S::whole, 2 + 4096},
      {"longer than allowed: known from the length", overMax, 1000, S::malformed, 2},
      {"empty packet", {0, 0, 1}, 64, S::malformed, 2},
      {"ends inside the packet", {0, 5, 1, 2}, 64, S::more, 4},
      {"ends inside the length", {0}, 64, S::more, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    frameAssembler f(4096);
    auto [st, taken] = feed(f, tc.bytes, tc.piece);
    EXPECT_EQ(st, tc.want);
    EXPECT_EQ(taken, tc.taken);
    if (st == S::whole) {
      EXPECT_TRUE(std::equal(f.packet().begin(), f.packet().end(), tc.bytes.begin() + 2));
      EXPECT_EQ(f.packet().size(), tc.taken - 2);
    }
    if (st != S::more) EXPECT_TRUE(f.room().empty()) << "asks for bytes past the packet";
  }
}

TEST(FrameAssembler, ResetTakesTheNextPacketWithItsOwnBound) {
  frameAssembler f(8);
  EXPECT_EQ(feed(f, {0, 2, 1, 2}, 64).first, S::whole);
  f.reset(16);
  std::vector<uint8_t> twelve{0, 12};
  twelve.resize(14, 3);
  auto [st, taken] = feed(f, twelve, 5);
  EXPECT_EQ(st, S::whole);
  EXPECT_EQ(taken, 14u);
  EXPECT_EQ(f.packet().size(), 12u);
}

}  // namespace
}  // namespace halvik::server
