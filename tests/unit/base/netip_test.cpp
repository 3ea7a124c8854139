/*
 * Checks that IP addresses and prefixes are parsed strictly and printed in one canonical form, and
 * that prefixes mask, bound and contain addresses correctly.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace halvik::base {
namespace {

TEST(NetIP, CanonicalText) {
  // Addresses under ::ffff:0:0/96 print their last 32 bits in dotted form, which is why ::ffff:0:0
  // gains dots and ::fffe:1:2 does not.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},      // longest zero run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // first of equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::fffe:1:2", "::fffe:1:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    // A failed ASSERT returns from the enclosing function; the lambda limits that to one case.
    [&] {
      auto a = IPAddr::Parse(c.in);
      ASSERT_TRUE(a) << c.in;
      EXPECT_EQ(a->String(), c.out) << c.in;
    }();
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "::g", "[::1]", "1.2.3.4:80", "fe80::1%eth0"})
    EXPECT_FALSE(IPAddr::Parse(bad)) << bad;
}

TEST(NetIP, Prefixes) {
  // The prefix keeps its host bits 1.2.3 until Masked clears them. Last sets those 24 bits
  // instead, giving 10.255.255.255.
  auto p = IPPrefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->IsCanonical());
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(p->Last().String(), "10.255.255.255");
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("10.200.0.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("11.0.0.0")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::ffff:10.0.0.1")));  // other family
  auto all = IPPrefix::Parse("::/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(*IPAddr::Parse("ffff::1")));
  EXPECT_EQ(all->Last().String(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(IPAddr::Parse("::ffff:1.2.3.4")->Unmap().String(), "1.2.3.4");
  // Lengths end at 32 and 128, and a sign, a leading zero or trailing text is refused.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1",
                          "10.0.0.0/08", "10.0.0.0/8x"})
    EXPECT_FALSE(IPPrefix::Parse(bad)) << bad;
}

}  // namespace
}  // namespace halvik::base
