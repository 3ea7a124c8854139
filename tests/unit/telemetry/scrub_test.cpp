// Scrubbing of free text and labels: addresses and host names replaced, code locations kept,
// the length bounds, and scans that stay fast on hostile input.
#include "telemetry/scrub.h"

#include <gtest/gtest.h>

#include "small_stack.h"
#include "support/slowdown.h"

namespace halvik::telemetry {
namespace {

using testing::onSmallStack;

TEST(Scrub, ReplacesAddressesAndHostNames) {
  struct tc {
    const char* in;
    const char* want;
  };
  for (const tc& c : std::vector<tc>{
           {"connect 10.1.2.3:443 failed", "connect [ip]:443 failed"},
           {"dial tcp api.example.com:443: i/o timeout", "dial tcp [host]:443: i/o timeout"},
           {"at Handler.kt:12", "at Handler.kt:12"},
           {"runtime.gopark", "runtime.gopark"},
           {"route 2001:db8::1 unreachable", "route [ip] unreachable"},
           {"at 12:30:45 the path closed", "at [ip] the path closed"},
           {"fe80::1%eth0", "[ip]%eth0"},
           {"plain words, no address", "plain words, no address"},
           {"version 1.2.3 and 1.2.3.4.5", "version 1.2.3 and [ip].5"},
           {"ipv4 in ipv6 ::ffff:10.0.0.1", "ipv4 in ipv6 ::ffff:[ip]"},
           {"a::b and ::: and ::", "[ip] and ::: and ::"},
           {"sub.domain.example.org/path", "[host]/path"},
           {"at session.cpp:88 and Main.swift:7", "at session.cpp:88 and Main.swift:7"},
           {"frame halvik::session::Session::onPacket in halvik.helper", "frame halvik::session::Session::onPacket in halvik.helper"},
           {"/lib/x86_64-linux-gnu/libc.so.6(+0x2a1ca)", "/lib/x86_64-linux-gnu/libc.so.6(+0x2a1ca)"},
           {"ir.halvik.app.MainActivity", "ir.halvik.app.MainActivity"},
           {"java.lang.Thread.run and internal.poll", "java.lang.Thread.run and internal.poll"},
           {"evil.cpp.example.com", "[host]"},
           {"user@mail.example.com", "user@[host]"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Scrub(c.in), c.want);
  }
}

TEST(Scrub, CutsToTheTextLimit) {
  EXPECT_EQ(Scrub(std::string(kMaxText + 100, 'x')), std::string(kMaxText, 'x'));
  // The limit applies after replacement: addresses that shrink let more text in.
  std::string many;
  while (many.size() < 3 * kMaxText) many += "10.0.0.1 ";
  const std::string out = Scrub(many);
  ASSERT_EQ(out.size(), kMaxText);
  EXPECT_EQ(out.substr(0, 10), "[ip] [ip] ");
  EXPECT_EQ(out.find('1'), std::string::npos);
}

TEST(Scrub, CutBeforeScanningLeavesNoPartOfATornAddress) {
  // Long host names shrink to "[host]", so the scan's cut shows in the result; the cut falls
  // inside "10.20.30.40", whose first part must not survive.
  std::string text;
  while (text.size() + 1010 < kMaxScan) text += std::string(1000, 'h') + ".com ";
  text.resize(kMaxScan - 5, ' ');
  text += "10.20.30.40 and more";
  const std::string out = Scrub(text);
  EXPECT_LT(out.size(), kMaxText);
  EXPECT_EQ(out.find_first_of("0123456789"), std::string::npos) << out.substr(out.size() - 40);
  EXPECT_EQ(out.find_last_not_of(' '), out.rfind("[host]") + 5);  // only the padding after it
}

TEST(CleanLabel, CutsAtTheFirstAtAndTo64Bytes) {
  struct tc {
    std::string in;
    std::string want;
  };
  for (const tc& c : std::vector<tc>{
           {"user@example.com", "user"},
           {"a@b@c", "a"},
           {"@leading", ""},
           {"no at sign", "no at sign"},
           {std::string(100, 'x'), std::string(64, 'x')},
           // Cut first, then scrubbed: the address at the end is cut to a fragment that stays.
           {std::string(60, '-') + " 10.1.2.3", std::string(60, '-') + " 10."},
           {"wifi 192.168.1.1", "wifi [ip]"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanLabel(c.in), c.want);
  }
}

TEST(Scrub, HostileTextsReturnQuicklyOnASmallStack) {
  struct tc {
    const char* name;
    std::string text;
  };
  std::string dots;
  for (int i = 0; i < 50'000; ++i) dots += "a.";
  const std::vector<tc> cases{
      {"a million letters", std::string(1'000'000, 'a')},
      {"50,000 times a.", dots},
      {"a million digits and dots", std::string(1'000'000, '1') + "." + std::string(1'000'000, '.')},
      {"a million colons and hex digits", [] {
         std::string s;
         while (s.size() < 1'000'000) s += "a:";
         return s;
       }()},
  };
  const auto limit = std::chrono::milliseconds(100 * halvik::testing::kSlowdown);
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_LT(onSmallStack([&] { out = Scrub(c.text); }), limit);
    EXPECT_LE(out.size(), kMaxText);
    std::string label;
    EXPECT_LT(onSmallStack([&] { label = cleanLabel(c.text); }), limit);
  }
}

}  // namespace
}  // namespace halvik::telemetry
