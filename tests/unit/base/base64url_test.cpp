#include "base/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rand.h"

namespace halvik::base {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Vector {
  std::string plain, url, std;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg", "Zg=="},
    {"fo", "Zm8", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg", "Zm9vYg=="},
    {"fooba", "Zm9vYmE", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "-_8", "+/8="},
    {"\xff\xfe\xfd\xfc", "__79_A", "//79/A=="},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.url);
    EXPECT_EQ(EncodeBase64URL(bytes(v.plain)), v.url);
    EXPECT_EQ(EncodeBase64Std(bytes(v.plain)), v.std);
    auto u = DecodeBase64URL(v.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(*u, bytes(v.plain));
    auto s = DecodeBase64Std(v.std);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, bytes(v.plain));
  }
}

TEST(Base64, RandomRoundTrips) {
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> data(n);
    SecureRandom(data);
    std::string url = EncodeBase64URL(data);
    EXPECT_EQ(url.size(), (4 * n + 2) / 3);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    auto back = DecodeBase64URL(url);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    auto std = DecodeBase64Std(EncodeBase64Std(data));
    ASSERT_TRUE(std);
    EXPECT_EQ(*std, data);
  }
}

struct Malformed {
  const char* name;
  std::string text;
  size_t at;
};

TEST(Base64, MalformedURLText) {
  const Malformed cases[] = {
      {"one char", "A", 0},
      {"one char after a quantum", "AAAAA", 4},
      {"character outside the alphabet", "Zm9v!", 4},
      {"standard alphabet", "+/8", 0},
      {"padding", "Zm9vYg==", 6},
      {"space inside", "Zm 9v", 2},
      {"line break", "Zm9v\n", 4},
      {"NUL byte", std::string("Zm\0v", 4), 2},
      {"high byte", "Zm9\xc3\xa9", 3},
      {"two chars with trailing bits", "Zh", 0},
      {"three chars with trailing bits", "Zm9", 2},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeBase64URL(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

TEST(Base64, MalformedStdText) {
  const Malformed cases[] = {
      {"unpadded tail", "Zm8", 0},
      {"half the padding", "Zg=", 3},
      {"padding then data", "Zg=A", 2},
      {"data after padding", "Zm8=Zm8=", 4},
      {"padding too early", "Z===", 1},
      {"padding first", "====", 0},
      {"url alphabet", "-_8=", 0},
      {"trailing bits under padding", "Zh==", 0},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeBase64Std(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

}  // namespace
}  // namespace halvik::base
