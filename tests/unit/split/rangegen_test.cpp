#include "rangegen/merge.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "split/iran_text.h"
#include "support/shared_dir.h"

namespace halvik::rangegen {
namespace {

std::string joined(const std::vector<base::IPPrefix>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

std::vector<base::IPPrefix> parseAll(std::initializer_list<const char*> lines) {
  std::vector<base::IPPrefix> all;
  for (const char* l : lines) {
    auto ps = parseLine(l);
    EXPECT_TRUE(ps) << l << ": " << ps.error().text();
    if (ps) all.insert(all.end(), ps->begin(), ps->end());
  }
  return all;
}

TEST(RangeGen, MergeTable) {
  struct Case {
    std::initializer_list<const char*> in;
    const char* want;
  } cases[] = {
      {{"10.0.1.0/24", "10.0.0.0/24"}, "10.0.0.0/23"},
      {{"10.0.0.0/24", "10.0.2.0/24"}, "10.0.0.0/24 10.0.2.0/24"},
      {{"10.0.1.0/24", "10.0.2.0/24"}, "10.0.1.0/24 10.0.2.0/24"},  // touch, cannot join
      {{"10.0.0.0/16", "10.0.3.0/24"}, "10.0.0.0/16"},
      {{"88.135.33.0-88.135.35.255"}, "88.135.33.0/24 88.135.34.0/23"},
      {{"91.237.254.0-91.238.0.255"}, "91.237.254.0/23 91.238.0.0/24"},
      {{"2001:db8:1::/48", "2001:db8::/48"}, "2001:db8::/47"},
      {{"2001:db8::/48", "10.0.0.0/8"}, "10.0.0.0/8 2001:db8::/48"},
      {{"0.0.0.0/1", "128.0.0.0/1"}, "0.0.0.0/0"},
      {{"255.255.255.255/32", "255.255.255.254/32"}, "255.255.255.254/31"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(merge(parseAll(c.in))), c.want);
}

TEST(RangeGen, BadLines) {
  for (const char* l : {"10.0.0.1/24", "10.0.0.0/33", "10.0.0.0", "10.0.0.9-10.0.0.1",
                        "10.0.0.0-2001:db8::1", "x/8", "10.0.0.0/08"})
    EXPECT_FALSE(parseLine(l)) << l;
}

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) (out += hex[md[i] >> 4]) += hex[md[i] & 15];
  return out;
}

// The merge of the raw registry lists is fixed by its published digest, and the built-in list
// is exactly that merge behind its two comment lines.
TEST(RangeGen, ReproducesBuiltInListFromRawData) {
  HALVIK_REQUIRE_SHARED();
  auto body = mergeLists(halvik::testing::readShared("data/iran/iran_registered_ipv4.txt"),
                         halvik::testing::readShared("data/iran/iran_registered_ipv6.txt"));
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(sha256(*body), "b494010b2fc816597e89bcdced8e39855164244bc934799c40cbb2f1262b5a78");
  std::string_view text = split::iranText();
  size_t afterComments = text.find('\n', text.find('\n') + 1) + 1;
  EXPECT_EQ(text.substr(afterComments), *body);
}

}  // namespace
}  // namespace halvik::rangegen
