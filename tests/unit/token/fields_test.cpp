/*
 * Checks the type-length-value coding: one type byte, a varint length, then that many value bytes.
 * The walker hands each value to a visitor, number values are decoded from inside it, and the
 * append functions write what those two read. Hand-made bytes pin down the reading side first, so
 * the closing round trip cannot pass merely because writer and reader share a mistake.
 */
#include "token/fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "token/errors.h"
#include "unit/token/token_fixture.h"

namespace halvik::token {
namespace {

using testing::TextOf;
using Seen = std::vector<std::pair<int, std::string>>;

struct WalkCase {
  const char* name;
  Bytes body;
  Seen want;
  std::string err;
};

TEST(Fields, WalksBodiesAndRejectsTruncation) {
  const std::string truncated = "token: truncated field";
  // In {1, 2, 'h', 'i'} the type is 1, the length 2 and the value "hi". Fields before a fault are
  // still visited, so "type byte alone" yields both {1, "a"} and the error. The tenth length byte
  // holds bit 63: 0x02 there would be bit 64 and overflows, while 0x01 gives 2^64-1, which fits
  // the integer and must fail against the bytes left. Comparing by adding that length to an offset
  // would wrap around.
  const WalkCase cases[] = {
      {"empty body", {}, {}, ""},
      {"two fields", {1, 2, 'h', 'i', 9, 1, 'x'}, {{1, "hi"}, {9, "x"}}, ""},
      {"empty value", {4, 0, 5, 1, 'z'}, {{4, ""}, {5, "z"}}, ""},
      {"type byte alone", {1, 1, 'a', 3}, {{1, "a"}}, truncated},
      {"length never ends", {1, 0x80, 0x80}, {}, truncated},
      {"value past the end", {1, 3, 'a', 'b'}, {}, truncated},
      {"length overflows 64 bits", {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, {}, truncated},
      {"huge length", {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, {}, truncated},
  };
  for (const auto& c : cases) {
    Seen seen;
    base::Error err = fields(c.body, [&](uint8_t type, ByteView v) -> base::Error {
      seen.emplace_back(type, std::string(v.begin(), v.end()));
      return {};
    });
    EXPECT_EQ(TextOf(err), c.err) << c.name;
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(Fields, StopsAtTheVisitorsError) {
  const base::Error stop = base::New("stop");
  int calls = 0;
  // Three empty fields of types 1, 2 and 3. The count of 2 shows that type 3 is not visited once
  // the visitor has failed.
  base::Error err = fields(Bytes{1, 0, 2, 0, 3, 0}, [&](uint8_t type, ByteView) -> base::Error {
    ++calls;
    return type == 2 ? stop : base::Error{};
  });
  EXPECT_TRUE(base::Is(err, stop));
  EXPECT_EQ(calls, 2);
}

TEST(Fields, NumbersFillTheValueExactly) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Seven bits per byte, lowest first: {0x80, 0x01} is 0 + (1 << 7) = 128. Padding such as {0x80,
  // 0x00} is accepted as 0, but bytes after the final varint byte are not.
  const struct {
    const char* name;
    Bytes value;
    uint64_t want;
    bool ok;
  } cases[] = {
      {"empty", {}, 0, false},
      {"zero", {0x00}, 0, true},
      {"one byte", {0x7f}, 127, true},
      {"two bytes", {0x80, 0x01}, 128, true},
      {"non-minimal form", {0x80, 0x00}, 0, true},
      {"unterminated", {0x80}, 0, false},
      {"trailing byte", {0x01, 0x00}, 0, false},
      {"largest", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, kMax, true},
      {"tenth byte above 1", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 0, false},
      {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT_EQ returns from the enclosing function. Inside this lambda it ends one row before *n
    // could be read from a failed result, and the later rows still run.
    [&] {
      auto n = uintOf(c.value);
      ASSERT_EQ(n.ok(), c.ok) << c.name;
      if (c.ok) EXPECT_EQ(*n, c.want) << c.name;
      else EXPECT_TRUE(base::Is(n.error(), ErrBadNumber)) << c.name << ": " << n.error().text();
    }();
  }
}

TEST(Fields, WrittenFieldsReadBack) {
  // The values sit on both sides of a varint size step: 127 takes one byte and 128 two, 16383
  // takes two and 16384 three.
  const uint64_t numbers[] = {0, 1, 127, 128, 16383, 16384, uint64_t{1} << 40,
                              std::numeric_limits<uint64_t>::max()};
  Bytes body;
  for (uint64_t n : numbers) appendUintField(body, 1, n);
  const std::string longText(300, 'q');  // a length that needs two varint bytes
  appendField(body, 2, longText);

  std::vector<uint64_t> gotNumbers;
  std::string gotText;
  base::Error err = fields(body, [&](uint8_t type, ByteView v) -> base::Error {
    if (type == 2) {
      gotText.assign(v.begin(), v.end());
      return {};
    }
    auto n = uintOf(v);
    // Returning the decoding error stops the walk, so a bad number surfaces as the error of the
    // whole call.
    if (!n) return n.error();
    gotNumbers.push_back(*n);
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(gotNumbers, std::vector<uint64_t>(std::begin(numbers), std::end(numbers)));
  EXPECT_EQ(gotText, longText);
}

}  // namespace
}  // namespace halvik::token
