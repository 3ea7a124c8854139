// halvik-probe's command line.
#include "options.h"

#include <gtest/gtest.h>

namespace halvik::probe {
namespace {

using namespace std::chrono_literals;

TEST(ProbeOptions, Forms) {
  auto o = parseOptions({"--json", "halvik://x", "--transports", "udp,tcp", "--dest", "udp:1.2.3.4:53", "--timeout", "2.5"});
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->uri, "halvik://x");
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->transports, "udp,tcp");
  ASSERT_TRUE(o->dest.has_value());
  EXPECT_EQ(*o->dest, "udp:1.2.3.4:53");
  EXPECT_EQ(o->timeout, 2500ms);

  auto plain = parseOptions({"halvik://y"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->json);
  EXPECT_FALSE(plain->dest.has_value());
  EXPECT_EQ(plain->timeout, 30s);
}

TEST(ProbeOptions, Malformed) {
  struct bad {
    std::vector<std::string> args;
    const char* err;
  };
  for (const bad& tc : std::vector<bad>{
           {{}, "no URI"},
           {{"a", "b"}, "more than one URI"},
           {{"--dest"}, "option --dest needs a value"},
           {{"--dest", "", "u"}, "--dest: empty destination"},
           {{"--timeout", "0", "u"}, "--timeout: want seconds above 0, got \"0\""},
           {{"--timeout", "-3", "u"}, "--timeout: want seconds above 0, got \"-3\""},
           {{"--timeout", "5s", "u"}, "--timeout: want seconds above 0, got \"5s\""},
           {{"--timeout", "nan", "u"}, "--timeout: want seconds above 0, got \"nan\""},
           {{"--timeout", "1e9", "u"}, "--timeout: want seconds above 0, got \"1e9\""},
           {{"--verbose", "u"}, "unknown option \"--verbose\""},
       }) {
    auto o = parseOptions(tc.args);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().text(), tc.err);
  }
}

}  // namespace
}  // namespace halvik::probe
