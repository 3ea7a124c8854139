/*
 * Runs ParseSettings over two tables, one of option strings that must be accepted and one of
 * strings that must be refused. An accepted string gives a Settings value that the row's own
 * lambda inspects; a refused one gives an error whose whole text is compared, so a change of
 * wording in the parser shows up here. Rows share no state, since each parses its own text from
 * scratch.
 */
#include "impair/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace halvik::impair {
namespace {

using namespace std::chrono_literals;

TEST(ImpairSettings, Parses) {
  struct Case {
    // The lambdas have different types, and std::function lets them sit in one array.
    std::string text;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"", [](const Settings& s) {
         EXPECT_EQ(s.delay, 0ms);
         EXPECT_EQ(s.rate, 0);
         EXPECT_FALSE(s.changesPackets());
       }},
      {"delay=20ms,jitter=500us", [](const Settings& s) {
         EXPECT_EQ(s.delay, 20ms);
         EXPECT_EQ(s.jitter, 500us);
       }},
      {"delay=1.5s", [](const Settings& s) { EXPECT_EQ(s.delay, 1500ms); }},
      {"delay=250ns", [](const Settings& s) { EXPECT_EQ(s.delay, 250ns); }},
      {"loss=1%", [](const Settings& s) {
         // A share may be a fraction or a percentage: 1% is 1 / 100 = 0.01, the same value as
         // loss=0.01.
         EXPECT_DOUBLE_EQ(s.loss, 0.01);
         EXPECT_TRUE(s.changesPackets());
       }},
      {"loss=0.25,dup=100%", [](const Settings& s) {
         EXPECT_DOUBLE_EQ(s.loss, 0.25);
         // 100% is the top of the allowed range and still accepted; 101% is refused in the table
         // below.
         EXPECT_DOUBLE_EQ(s.duplicate, 1);
       }},
      {"burst=0.01:0.3", [](const Settings& s) {
         EXPECT_DOUBLE_EQ(s.burst.toBad, 0.01);
         EXPECT_DOUBLE_EQ(s.burst.toGood, 0.3);
         // With only P:R given, K falls back to 1 and H to 0: the bad state loses everything and
         // the good state nothing.
         EXPECT_DOUBLE_EQ(s.burst.lossBad, 1);
         EXPECT_DOUBLE_EQ(s.burst.lossGood, 0);
       }},
      {"burst=1%:25%:50%:0.1%", [](const Settings& s) {
         // The third and fourth fields override those defaults: 50% gives 0.5 and 0.1% gives 0.1 /
         // 100 = 0.001.
         EXPECT_DOUBLE_EQ(s.burst.lossBad, 0.5);
         EXPECT_DOUBLE_EQ(s.burst.lossGood, 0.001);
       }},
      {"reorder=5%", [](const Settings& s) {
         EXPECT_DOUBLE_EQ(s.reorder, 0.05);
         // Without a second field the hold-back time is 10 ms.
         EXPECT_EQ(s.reorderGap, 10ms);
       }},
      {"reorder=0.5:3ms", [](const Settings& s) { EXPECT_EQ(s.reorderGap, 3ms); }},
      {"rate=10mbit,queue=32kb", [](const Settings& s) {
         // Rates are written in decimal bits but kept in bytes per second: 10 x 1,000,000 / 8 =
         // 1.25e6.
         EXPECT_DOUBLE_EQ(s.rate, 1.25e6);
         // Sizes, unlike rates, use binary multiples, so 32kb is 32,768 bytes.
         EXPECT_EQ(s.queueBytes, 32 * 1024);
       }},
      {"rate=1gbit,queue=1mb", [](const Settings& s) {
         EXPECT_DOUBLE_EQ(s.rate, 125e6);
         EXPECT_EQ(s.queueBytes, 1 << 20);
       }},
      {"rate=800kbit,queue=1500", [](const Settings& s) {
         EXPECT_DOUBLE_EQ(s.rate, 100e3);
         // A size without a unit is a count of bytes.
         EXPECT_EQ(s.queueBytes, 1500);
       }},
      {"rate=1000bit", [](const Settings& s) { EXPECT_DOUBLE_EQ(s.rate, 125); }},
      {"police=2mbit", [](const Settings& s) {
         EXPECT_DOUBLE_EQ(s.policeRate, 250e3);
         // A policer given without a bucket size gets 16 KiB.
         EXPECT_EQ(s.policeBurst, 16 * 1024);
       }},
      {"police=2mbit:3000b,seed=42", [](const Settings& s) {
         EXPECT_EQ(s.policeBurst, 3000);
         EXPECT_EQ(s.seed, 42u);
       }},
      {"delay=1ms,delay=2ms,", [](const Settings& s) { EXPECT_EQ(s.delay, 2ms); }},
  };
  // In the last row the later of two delay items wins, and the comma at the end adds no item. A
  // comma at the start does count as an empty item and is refused below.
  for (const Case& c : cases) {
    auto s = ParseSettings(c.text);
    // This has to be an ASSERT because the check dereferences s; the first refused row therefore
    // ends the whole test.
    ASSERT_TRUE(s) << c.text << ": " << s.error().text();
    c.check(*s);
  }
}

// Values just past a limit sit next to accepted ones above: 999bit is refused while 1000bit passes
// as 125 bytes per second. R must be above 0 because a bad state with no chance of leaving would
// never end.
TEST(ImpairSettings, RefusesMalformedItems) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"delay", "impair: item \"delay\": want key=value"},
      {"delay=", "impair: item \"delay=\": want key=value"},
      {",delay=1ms", "impair: item \"\": want key=value"},
      {"=5", "impair: item \"=5\": want key=value"},
      {"latency=5ms", "impair: unknown option \"latency\""},
      {"delay=5", "impair: delay=\"5\": bad duration"},
      {"delay=5min", "impair: delay=\"5min\": bad duration"},
      {"delay=-5ms", "impair: delay=\"-5ms\": bad duration"},
      {"delay=ms", "impair: delay=\"ms\": bad duration"},
      {"delay=2h", "impair: delay=\"2h\": bad duration"},
      {"delay=4000s", "impair: delay=\"4000s\": bad duration"},
      {"jitter=1e3ms", "impair: jitter=\"1e3ms\": bad duration"},
      {"loss=101%", "impair: loss=\"101%\": bad share (want 0..1 or 0%..100%)"},
      {"loss=1.5", "impair: loss=\"1.5\": bad share (want 0..1 or 0%..100%)"},
      {"loss=nan", "impair: loss=\"nan\": bad share (want 0..1 or 0%..100%)"},
      {"loss=%", "impair: loss=\"%\": bad share (want 0..1 or 0%..100%)"},
      {"dup=x", "impair: dup=\"x\": bad share (want 0..1 or 0%..100%)"},
      {"burst=0.1", "impair: burst=\"0.1\": want P:R[:K[:H]] shares with R above 0"},
      {"burst=0.1:0", "impair: burst=\"0.1:0\": want P:R[:K[:H]] shares with R above 0"},
      {"burst=0.1:0.2:1:0:9", "impair: burst=\"0.1:0.2:1:0:9\": want P:R[:K[:H]] shares with R above 0"},
      {"burst=0.1:2", "impair: burst=\"0.1:2\": want P:R[:K[:H]] shares with R above 0"},
      {"reorder=5%:0ms", "impair: reorder=\"5%:0ms\": bad hold-back duration"},
      {"reorder=5%:x", "impair: reorder=\"5%:x\": bad hold-back duration"},
      {"rate=10", "impair: rate=\"10\": bad rate (want a number and bit, kbit, mbit or gbit)"},
      {"rate=999bit", "impair: rate=\"999bit\": bad rate (want a number and bit, kbit, mbit or gbit)"},
      {"rate=0mbit", "impair: rate=\"0mbit\": bad rate (want a number and bit, kbit, mbit or gbit)"},
      {"rate=10mbps", "impair: rate=\"10mbps\": bad rate (want a number and bit, kbit, mbit or gbit)"},
      {"rate=9999gbit", "impair: rate=\"9999gbit\": bad rate (want a number and bit, kbit, mbit or gbit)"},
      {"queue=0", "impair: queue=\"0\": bad size (want a number and b, kb or mb)"},
      {"queue=1gb", "impair: queue=\"1gb\": bad size (want a number and b, kb or mb)"},
      {"queue=99999mb", "impair: queue=\"99999mb\": bad size (want a number and b, kb or mb)"},
      {"police=fast", "impair: police=\"fast\": bad rate"},
      {"police=1mbit:0", "impair: police=\"1mbit:0\": bad bucket size"},
      {"seed=-1", "impair: seed=\"-1\": bad seed"},
      {"seed=12x", "impair: seed=\"12x\": bad seed"},
  };
  for (const Case& c : cases) {
    auto s = ParseSettings(c.text);
    ASSERT_FALSE(s) << c.text;
    // The comparison is exact, and the message quotes the offending item or value as it was
    // written.
    EXPECT_EQ(s.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace halvik::impair
