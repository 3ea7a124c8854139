#include "split/iran.h"

#include <gtest/gtest.h>

#include <thread>

#include "split/iran_text.h"

namespace halvik::split {
namespace {

using base::IPAddr;
using base::IPPrefix;

IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

IPAddr offset(const IPAddr& a, int delta) {
  return IPAddr::FromValue(a.is4() ? 4 : 6, a.value() + static_cast<unsigned __int128>(delta));
}

TEST(Iran, ListIsSortedMergedAndCanonical) {
  for (bool v6 : {false, true}) {
    auto list = Iran(v6);
    ASSERT_GT(list.size(), 100u) << "v6=" << v6;
    for (size_t i = 0; i < list.size(); i++) {
      const IPPrefix& p = list[i];
      EXPECT_EQ(p.addr().is6(), v6) << p.String();
      EXPECT_TRUE(p.IsCanonical()) << p.String();
      if (i == 0) continue;
      const IPPrefix& q = list[i - 1];
      EXPECT_LT(q.Last().value(), p.First().value()) << q.String() << " overlaps " << p.String();
      bool siblings = q.len() == p.len() && q.Last().value() + 1 == p.First().value() &&
                      IPPrefix(q.addr(), q.len() - 1).Masked().First() == q.First();
      EXPECT_FALSE(siblings) << q.String() << " and " << p.String() << " could be one prefix";
    }
  }
}

TEST(Iran, EveryPrefixEndsAreInsideAndNeighboursOutside) {
  for (bool v6 : {false, true}) {
    auto list = Iran(v6);
    for (size_t i = 0; i < list.size(); i++) {
      const IPPrefix& p = list[i];
      EXPECT_TRUE(Contains(p.First())) << p.String();
      EXPECT_TRUE(Contains(p.Last())) << p.String();
      bool touchesBelow = i > 0 && list[i - 1].Last().value() + 1 == p.First().value();
      bool touchesAbove = i + 1 < list.size() && p.Last().value() + 1 == list[i + 1].First().value();
      EXPECT_EQ(Contains(offset(p.First(), -1)), touchesBelow) << p.String();
      EXPECT_EQ(Contains(offset(p.Last(), 1)), touchesAbove) << p.String();
    }
  }
}

TEST(Iran, KnownAddresses) {
  struct Case {
    const char* addr;
    bool in;
  } cases[] = {
      {"2.57.3.0", true},           {"2.57.3.255", true},      {"2.57.2.255", false},
      {"217.219.255.255", true},    {"217.220.0.0", false},    {"10.0.0.1", false},
      {"192.0.2.1", false},         {"127.0.0.1", false},      {"8.8.8.8", false},
      {"::ffff:2.57.3.7", true},    {"::ffff:10.0.0.1", false}, {"2001:678:b0::1", true},
      {"2a14:f887:ffff::1", true},  {"2001:db8::1", false},    {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Contains(ip(c.addr)), c.in) << c.addr;
  EXPECT_FALSE(Contains(IPAddr()));
}

TEST(Iran, ReturnsCopies) {
  auto v4 = Iran(false);
  size_t n = v4.size();
  IPAddr first = v4.front().First();
  v4.clear();
  EXPECT_EQ(Iran(false).size(), n);
  EXPECT_TRUE(Contains(first));
}

TEST(Iran, TextFormat) {
  std::string_view t = iranText();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(t.substr(0, 1), "#");
  size_t second = t.find('\n') + 1;
  EXPECT_EQ(t.substr(second, 1), "#");
  for (char c : t) EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127)) << int(c);
}

TEST(Iran, ConcurrentFirstUseIsSafe) {
  // ctest runs every test in a process of its own: these threads race for the first load.
  std::vector<std::thread> ts;
  std::atomic<int> hits{0};
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      if (Contains(ip("2.176.1.1"))) hits++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(hits.load(), 8);
}

}  // namespace
}  // namespace halvik::split
