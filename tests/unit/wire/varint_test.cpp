// Varints: shortest encoding, accepted long forms, truncation and overflow.
#include <gtest/gtest.h>

#include "wire/varint.h"

namespace halvik::wire {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Varint, EncodesShortestAndDecodesBack) {
  const uint64_t max = ~uint64_t{0};
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {8 << 20, {0x80, 0x80, 0x80, 0x04}},
      {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {max, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    AppendUvarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(UvarintLen(c.value), c.bytes.size()) << c.value;
    Bytes withTail = c.bytes;
    withTail.push_back(0xEE);  // a following byte is not consumed
    uint64_t v = 12345;
    EXPECT_EQ(Uvarint(withTail, v), c.bytes.size()) << c.value;
    EXPECT_EQ(v, c.value);
  }
}

TEST(Varint, DecodeEdgeCases) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t consumed;  // 0: fails
    uint64_t value;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"long form of zero", {0x80, 0x00}, 2, 0},
      {"ten-byte long form of one", {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 10, 1},
      {"ends in a continuation byte", {0x80}, 0, 0},
      {"truncated after nine", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0},
      {"tenth byte 0x02", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 0, 0},
      {"tenth byte 0x81", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, 0, 0},
      {"eleven bytes", Bytes(10, 0x80), 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 99;
    EXPECT_EQ(Uvarint(c.bytes, v), c.consumed) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
}

}  // namespace
}  // namespace halvik::wire
