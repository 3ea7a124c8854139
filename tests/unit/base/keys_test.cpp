/*
 * Checks two decoders of configuration-style text: 32-byte keys in unpadded URL-safe base64, and
 * short IDs of up to eight bytes in hex. Both return a Result, so each test looks at success first
 * and then at the value or the exact error text.
 */
#include "base/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64url.h"

namespace halvik::base {
namespace {

TEST(DecodeKey, ThirtyTwoBytes) {
  std::array<uint8_t, 32> key;
  // The values run from 3 to 31 * 7 + 3 = 220, all different and within a byte, so a swapped or
  // lost byte would show.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  std::string text = EncodeBase64URL(key);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters.
  ASSERT_EQ(text.size(), 43u);
  auto got = DecodeKey(text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, key);
}

TEST(DecodeKey, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  // 42 characters carry 252 bits, which is 31 whole bytes, and 44 carry 264, which is 33. In a
  // text of 43 the last character has 4 bits of data and 2 spare bits that must be zero; B has the
  // value 1 and sets one of them. Offsets count from zero.
  const Case cases[] = {
      {"empty", "", "key must be 32 bytes, got 0"},
      {"31 bytes", std::string(42, 'A'), "key must be 32 bytes, got 31"},
      {"33 bytes", std::string(44, 'A'), "key must be 32 bytes, got 33"},
      {"padded", std::string(43, 'A') + "=", "illegal base64 data at input byte 43"},
      {"standard alphabet", std::string(42, 'A') + "/", "illegal base64 data at input byte 42"},
      {"trailing bits set", std::string(42, 'A') + "B", "illegal base64 data at input byte 42"},
      {"bad char inside", "AAAA*" + std::string(38, 'A'), "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeKey(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(ParseShortID, Accepted) {
  struct Case {
    std::string text;
    std::array<uint8_t, 8> want;
  };
  // Short IDs fill the array from the front: "ABCDEF" gives ab cd ef followed by five zero bytes.
  const Case cases[] = {
      {"", {}},
      {"01", {0x01}},
      {"aB", {0xab}},
      {"ABCDEF", {0xab, 0xcd, 0xef}},
      {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"FFFFFFFFFFFFFFFF", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseShortID(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseShortID, Rejected) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::string shape = ": want an even number of hex digits, at most 16";
  // Length is judged before digits: "0 1" has three characters and gets the shape error, while "00
  // 1" has four and gets as far as the space. The first bad byte is named as a code point,
  // followed by the character only if it is printable. The split literals keep the 0 from being
  // read as part of the hex escape.
  const Case cases[] = {
      {"0123456789abcdef0", "short ID \"0123456789abcdef0\"" + shape},
      {"0123456789abcdef01", "short ID \"0123456789abcdef01\"" + shape},
      {"abc", "short ID \"abc\"" + shape},
      {"a\"b", "short ID \"a\\\"b\"" + shape},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zg", "encoding/hex: invalid byte: U+007A 'z'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0 1", "short ID \"0 1\"" + shape},
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\x80" "0", "encoding/hex: invalid byte: U+0080"},
      {"0x12", "encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseShortID(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err);
  }
}

}  // namespace
}  // namespace halvik::base
