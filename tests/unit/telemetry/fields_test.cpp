// Cleaning of event fields by name and by value type.
#include "telemetry/fields.h"

#include <gtest/gtest.h>

namespace halvik::telemetry {
namespace {

using base::JSON;

// Each row's whole result is compared, so a field that should have gone fails the row just as a
// wrong value does.
TEST(Clean, KeepsKnownNamesAndCleansEachValueByType) {
  struct tc {
    const char* name;
    Fields in;
    Fields want;
  };
  const std::vector<tc> cases{
      {"unknown names are dropped", {{"password", "hunter2"}, {"email", "a@b.c"}, {"count", 3}}, {{"count", 3}}},
      {"numbers and booleans unchanged",
       {{"sent", uint64_t{18446744073709551615u}}, {"lost", -5}, {"ms", 1.5}, {"state", true}},
       {{"sent", uint64_t{18446744073709551615u}}, {"lost", -5}, {"ms", 1.5}, {"state", true}}},
      {"label strings cut at @ and scrubbed",
       {{"net", "wifi@home 10.0.0.1"}, {"transport", "udp to 10.0.0.1"}},
       {{"net", "wifi"}, {"transport", "udp to [ip]"}}},
      {"label strings cut to 64 bytes", {{"model", std::string(100, 'm')}}, {{"model", std::string(64, 'm')}}},
      {"text strings scrubbed, not cut at @ or to 64 bytes",
       {{"err", "dial a@example.com 10.1.2.3"}, {"note", std::string(100, 'n')}},
       {{"err", "dial a@[host] [ip]"}, {"note", std::string(100, 'n')}}},
      {"lists of strings cleaned as labels",
       {{"transports", JSON::array({"udp", "tcp@x", "10.0.0.1"})}},
       {{"transports", JSON::array({"udp", "tcp", "[ip]"})}}},
      {"mixed lists keep numbers and strings in order",
       {{"paths", JSON::array({1, "a.example.com", true, nullptr, JSON::array({1}), 2.5, JSON::object()})}},
       {{"paths", JSON::array({1, "[host]", 2.5})}}},
      {"maps keep numeric members under cleaned keys",
       {{"path_rtt", JSON{{"udp 10.0.0.1", 30}, {"tcp@x", 40}, {"name", "text"}, {"flag", false}, {"f", 0.5}}}},
       {{"path_rtt", JSON{{"udp [ip]", 30}, {"tcp", 40}, {"f", 0.5}}}}},
      {"values without a kept type are dropped", {{"count", nullptr}, {"err", JSON::binary({1, 2})}}, {}},
      {"empty containers stay", {{"paths", JSON::array()}, {"path_rtt", JSON::object()}},
       {{"paths", JSON::array()}, {"path_rtt", JSON::object()}}},
      {"the task count is a label field", {{std::string(kTaskCountField), 12}}, {{std::string(kTaskCountField), 12}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields before = c.in;
    EXPECT_EQ(Clean(c.in), c.want);
    EXPECT_EQ(c.in, before);  // the input is not changed
  }
}

TEST(Clean, FieldKinds) {
  for (const char* n : {"t", "k", "app", "os", "model", "op", "net", "transport", "transports", "paths",
                        "path_rtt", "ms", "rtt_ms", "dur_s", "count", "state", "sent", "lost", "resumes",
                        "kb_up", "kb_down", "streams", "open_fail", "heap_mb"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(kindOf(n), fieldKind::label);
  }
  for (const char* n : {"err", "stack", "note"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(kindOf(n), fieldKind::text);
  }
  // Names match whole and by case: "K" is dropped although "k" is a label, and "notes" although
  // "note" is text. A new event field stays out of the records until its name is known.
  for (const char* n : {"", "K", "notes", "ip", "host", "install"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(kindOf(n), fieldKind::dropped);
  }
}

}  // namespace
}  // namespace halvik::telemetry
