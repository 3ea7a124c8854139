// The collector's records: opening, cleaning and sealing events, switching off, segment
// roll-over and trimming, and the install identifier.
#include "telemetry/collector.h"

#include <gtest/gtest.h>

#include "collector_rig.h"
#include "small_stack.h"
#include "support/slowdown.h"
#include "telemetry/wall_clock.h"

namespace halvik::telemetry {
namespace {

using base::JSON;
using testing::collectorRig;
namespace fs = std::filesystem;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(Open, RefusesKeysOfAnotherLengthAndFoldersThatCannotBeMade) {
  const std::string base = (fs::path(::testing::TempDir()) / ("halvik_telemetry_open_" + std::to_string(::getpid()))).string();
  fs::remove_all(base);
  for (size_t n : {0, 31, 33, 64}) {
    SCOPED_TRACE(n);
    auto c = Open(base, std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "telemetry: log key must be 32 bytes");
  }
  EXPECT_FALSE(fs::exists(base));

  auto c = Open(base + "/a/b", std::vector<uint8_t>(32, 1));
  ASSERT_TRUE(c.ok()) << c.error().text();
  for (const char* d : {"/a", "/a/b", "/a/b/logs"}) EXPECT_EQ(permsOf(base + d), fs::perms::owner_all) << d;
  EXPECT_FALSE((*c)->Enabled());

  std::ofstream(base + "/file") << "x";
  auto blocked = Open(base + "/file", std::vector<uint8_t>(32, 1));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "mkdir " + base + "/file/logs: not a directory");
  fs::remove_all(base);
}

using Events = collectorRig;

TEST_F(Events, NothingIsRecordedWhileDisabled) {
  col->Event("start", {{"count", 1}});
  col->SetEnabled(true);
  col->SetEnabled(false);
  col->Event("start", {{"count", 1}});
  EXPECT_TRUE(segmentNames().empty());
}

TEST_F(Events, RecordsAreCleanedMergedAndStampedByTheCollector) {
  col->SetEnabled(true);
  col->SetInfo({{"app", "3.1@beta"}, {"os", "windows 10.0.19045"}, {"net", "wifi 192.168.0.10"}, {"secret", "x"}});
  col->SetInfo({{"model", "thinkpad"}, {"app", "3.2"}});
  const int64_t before = nowSeconds();
  col->Event("session_up@evil", {{"k", "forged"}, {"t", 1}, {"transport", "udp 10.9.8.7"},
                                 {"model", "event's own"}, {"password", "hunter2"}, {"paths", 2}});
  const int64_t after = nowSeconds();

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const JSON& r = recs[0];
  EXPECT_EQ(r["k"], "session_up");
  ASSERT_TRUE(r["t"].is_number_integer());
  EXPECT_GE(r["t"].get<int64_t>(), before);
  EXPECT_LE(r["t"].get<int64_t>(), after);
  EXPECT_EQ(r["app"], "3.2");
  EXPECT_EQ(r["os"], "windows 10.0.19045");
  EXPECT_EQ(r["net"], "wifi [ip]");
  EXPECT_EQ(r["model"], "thinkpad");  // info overrides the event's field
  EXPECT_EQ(r["transport"], "udp [ip]");
  EXPECT_EQ(r["paths"], 2);
  EXPECT_FALSE(r.contains("password"));
  EXPECT_FALSE(r.contains("secret"));
  EXPECT_EQ(r.size(), 8u);
}

TEST_F(Events, RecordsAreSealedSoThatOnlyTheOperatorKeyOpensThem) {
  col->SetEnabled(true);
  col->Event("report", {{"note", "my distinctive problem report"}});
  const auto sealed = sealedRecords();
  ASSERT_EQ(sealed.size(), 1u);

  // The record's text appears nowhere in the files, and another key pair cannot open it.
  const std::string fileText = [&] {
    auto b = testing::readBytes(logs() / segmentNames()[0]);
    return std::string(b.begin(), b.end());
  }();
  EXPECT_EQ(fileText.find("distinctive"), std::string::npos);
  EXPECT_EQ(fileText.find("report"), std::string::npos);
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> otherPub{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> otherPriv{};
  crypto_box_keypair(otherPub.data(), otherPriv.data());
  std::vector<uint8_t> plain(sealed[0].size() - crypto_box_SEALBYTES);
  EXPECT_NE(crypto_box_seal_open(plain.data(), sealed[0].data(), sealed[0].size(), otherPub.data(), otherPriv.data()), 0);

  // The operator's key opens it: members in sorted order, 48 bytes shorter than the seal.
  std::vector<uint8_t> opened(sealed[0].size() - crypto_box_SEALBYTES);
  ASSERT_EQ(crypto_box_seal_open(opened.data(), sealed[0].data(), sealed[0].size(), pub.data(), priv.data()), 0);
  const std::string text(opened.begin(), opened.end());
  EXPECT_EQ(text.rfind("{\"k\":\"report\",\"note\":\"my distinctive problem report\",\"t\":", 0), 0u) << text;
  EXPECT_EQ(sealed[0].size(), text.size() + 48);
  EXPECT_EQ(permsOf(logs() / segmentNames()[0]), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Events, SwitchingOffWipesTheStoredRecords) {
  col->SetEnabled(true);
  for (int i = 0; i < 3; ++i) col->Event("stats", {{"count", i}});
  writeSegment("00000000000000000001.seg", 2, 10);
  ASSERT_EQ(segmentNames().size(), 2u);
  col->SetEnabled(false);
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_EQ(permsOf(logs()), fs::perms::owner_all);
  EXPECT_TRUE(segmentNames().empty());
  col->SetEnabled(true);
  col->Event("start", {});
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(Events, UnencodableOrOversizedEventsAreDropped) {
  col->SetEnabled(true);
  col->Event("stats", {{"ms", std::numeric_limits<double>::quiet_NaN()}});
  // Too large for one upload frame: it would stall every later upload.
  JSON many = JSON::array();
  for (int i = 0; i < 2000; ++i) many.push_back(std::string(60, 'a' + i % 26));
  col->Event("stats", {{"transports", many}});
  col->Event("stats", {{"count", 1}});
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["count"], 1);
}

TEST_F(Events, HostileNotesAreRecordedQuicklyOnASmallStack) {
  col->SetEnabled(true);
  std::string dots;
  for (int i = 0; i < 50'000; ++i) dots += "a.";
  const auto limit = std::chrono::milliseconds(100 * halvik::testing::kSlowdown);
  for (const std::string& note : {std::string(1'000'000, 'a'), dots}) {
    SCOPED_TRACE(note.substr(0, 4));
    EXPECT_LT(testing::onSmallStack([&] { col->Event("report", {{"note", note}}); }), limit);
  }
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["note"], std::string(8192, 'a'));
  EXPECT_EQ(recs[1]["note"], dots.substr(0, 8192));
}

TEST_F(Events, ASegmentRollsOverAt256KiB) {
  col->SetEnabled(true);
  const std::string note(8000, 'n');
  for (int i = 0; i < 40; ++i) col->Event("report", {{"note", note}});
  const auto names = segmentNames();
  ASSERT_EQ(names.size(), 2u);
  const auto first = fs::file_size(logs() / names[0]);
  EXPECT_GE(first, 262144u);
  EXPECT_LT(first, 262144u + 8200u);
  EXPECT_LT(names[0], names[1]);
  EXPECT_EQ(records().size(), 40u);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(n.size(), 24u);
    EXPECT_EQ(n.find_first_not_of("0123456789"), 20u);
  }
}

struct trimCase {
  const char* name;
  int64_t first;  // the 22 segments of 256 KiB already there are named from first, first + 1, ...
};

struct Trim : collectorRig, ::testing::WithParamInterface<trimCase> {};

TEST_P(Trim, KeepsFiveMiBAndNeverTheNewestOrOpenSegment) {
  const int64_t first = GetParam().first;
  for (int i = 0; i < 22; ++i) writeSegment(segmentName(first + i), 1, 262144 - 4);
  col->SetEnabled(true);
  col->Event("start", {});  // opens a new segment, which trims the folder

  // Twenty of them fill the 5 MiB: the two oldest go, the rest stay.
  EXPECT_FALSE(fs::exists(logs() / segmentName(first)));
  EXPECT_FALSE(fs::exists(logs() / segmentName(first + 1)));
  for (int i = 2; i < 22; ++i) EXPECT_TRUE(fs::exists(logs() / segmentName(first + i))) << i;
  EXPECT_EQ(segmentNames().size(), 21u);
  // The event's own segment survived, so its record is there.
  int opened = 0;
  for (const auto& s : sealedRecords()) opened += openRecord(s).has_value();
  EXPECT_EQ(opened, 1);
}

INSTANTIATE_TEST_SUITE_P(Names, Trim,
                         ::testing::Values(trimCase{"older", 100},
                                           // A wall clock set back: the open segment sorts first.
                                           trimCase{"newer", 9'000'000'000'000'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct idCase {
  const char* name;
  std::string text;  // install_id's content; "" for no file
  bool kept;
};

using InstallID = collectorRig;

TEST_F(InstallID, IsKeptForThirtyDaysWhenWellFormed) {
  const int64_t now = nowSeconds();
  const std::string id = "0123456789abcdef";
  auto line = [&](std::string i, int64_t t) { return i + " " + std::to_string(t) + "\n"; };
  const std::vector<idCase> cases{
      {"no file", "", false},
      {"fresh", line(id, now - 60), true},
      {"just under 30 days", line(id, now - 30 * 86400 + 120), true},
      {"30 days old", line(id, now - 30 * 86400), false},
      {"older", line(id, now - 40 * 86400), false},
      {"white space around", "  " + id + " " + std::to_string(now) + " \n\n", true},
      {"identifier too short", line("0123456789abcde", now), false},
      {"identifier too long", line("0123456789abcdef0", now), false},
      {"not lower-case hex", line("0123456789ABCDEF", now), false},
      {"not a number", line(id, 0) + "x", false},
      {"no time", id + "\n", false},
      {"empty", "\n", false},
  };
  for (const idCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "install_id");
    if (!c.text.empty()) std::ofstream(dir / "install_id") << c.text;
    const std::string got = col->InstallID();
    if (c.kept) {
      EXPECT_EQ(got, id);
      continue;
    }
    EXPECT_NE(got, id);
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::ifstream in(dir / "install_id");
    std::string fileID;
    int64_t t = 0;
    in >> fileID >> t;
    EXPECT_EQ(fileID, got);
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(nowSeconds()), 5);
    EXPECT_EQ(permsOf(dir / "install_id"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(col->InstallID(), got);  // and it is kept from now on
  }
}

TEST_F(InstallID, ResetAlwaysMakesANewOne) {
  const std::string a = col->InstallID();
  const std::string b = col->ResetID();
  const std::string c = col->ResetID();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(col->InstallID(), c);
}

}  // namespace
}  // namespace halvik::telemetry
