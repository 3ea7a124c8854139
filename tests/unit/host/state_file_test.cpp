// The state file: its JSON, decoding of damaged files, the cleanup after a crash, and the
// record being on disk before the host changes it describes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host_fixture.h"
#include "split/iran.h"

namespace halvik::host {
namespace {

// Follows the state file through its whole life: encoding and decoding of the record, writing by
// up, removal by down, and cleanup at the next start. Cleanup is fed handwritten, truncated and
// captured files, and must delete the file whatever it holds. The crash tests do not stop the
// process: a failure callback that returns no error reads the file in the middle of up, and that
// copy is then judged as what a crash would have left.
TEST(LeftoversTest, EncodesTheCompactShape) {
  leftovers rec;
  rec.direct.push_back({5, gw("192.168.1.1"), false});
  rec.dns.push_back({5, {ip("8.8.8.8")}, {}});
  // An empty top-level list is left out altogether, while an empty server list inside a DNS entry
  // is written as null.
  EXPECT_EQ(encodeLeftovers(rec),
            R"({"direct":[{"luid":5,"gw":"192.168.1.1","v6":false}],"dns":[{"luid":5,"v4":["8.8.8.8"],"v6":null}]})");

  leftovers six;
  // This is the largest unsigned 64-bit value. It must come out digit for digit, which a detour
  // through a double would not allow.
  six.direct.push_back({18446744073709551615ull, gw("fe80::1%12"), true});
  EXPECT_EQ(encodeLeftovers(six), R"({"direct":[{"luid":18446744073709551615,"gw":"fe80::1%12","v6":true}]})");
  leftovers dnsOnly;
  dnsOnly.dns.push_back({7, {}, {ip("2001:db8::1"), ip("2001:db8::2")}});
  EXPECT_EQ(encodeLeftovers(dnsOnly), R"({"dns":[{"luid":7,"v4":null,"v6":["2001:db8::1","2001:db8::2"]}]})");
  EXPECT_EQ(encodeLeftovers({}), "{}");
}

// An error and a usable record do not exclude each other: the decoder reports a problem and still
// keeps the entries it could read.
TEST(LeftoversTest, DecodesWhatItCanOfMalformedRecords) {
  struct Case {
    const char* name;
    const char* text;
    bool wantErr;
    size_t direct, dns;
  };
  // What is damaged decides what is lost. A bad LUID or server keeps its DNS entry, so the text
  // "5" still gives two entries, but a direct set without a valid gateway is dropped. A missing
  // gateway drops the set without an error, and text that is not complete JSON yields nothing.
  const Case cases[] = {
      {"round trip", R"({"direct":[{"luid":5,"gw":"fe80::1%3","v6":true}],"dns":[{"luid":5,"v4":["8.8.8.8"],"v6":null}]})", false, 1, 1},
      {"empty object", "{}", false, 0, 0},
      {"null document", "null", false, 0, 0},
      {"keys in any case, unknown keys ignored", R"({"DIRECT":[{"Luid":1,"GW":"10.0.0.1"}],"extra":[1]})", false, 1, 0},
      {"not JSON", "not json", true, 0, 0},
      {"truncated", R"({"dns":[{"luid":5,"v4":["8.8.)", true, 0, 0},
      {"array document", "[]", true, 0, 0},
      {"luid as text keeps the rest", R"({"dns":[{"luid":"5","v4":["8.8.8.8"]},{"luid":6}]})", true, 0, 2},
      {"negative luid", R"({"dns":[{"luid":-1}]})", true, 0, 1},
      {"bad gateway drops its set", R"({"direct":[{"luid":1,"gw":"nowhere"},{"luid":2,"gw":"10.0.0.1"}]})", true, 1, 0},
      {"missing gateway drops its set", R"({"direct":[{"luid":1,"v6":false}]})", false, 0, 0},
      {"bad server skipped", R"({"dns":[{"luid":1,"v4":["8.8.8.8","x",4]}]})", true, 0, 1},
      {"direct not an array", R"({"direct":{"luid":1},"dns":[{"luid":2}]})", true, 0, 1},
      {"entry not an object", R"({"dns":[3,{"luid":2}]})", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leftovers rec;
    base::Error err = decodeLeftovers(c.text, rec);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.text();
    EXPECT_EQ(rec.direct.size(), c.direct);
    EXPECT_EQ(rec.dns.size(), c.dns);
  }
  leftovers rec;
  ASSERT_FALSE(decodeLeftovers(R"({"direct":[{"luid":5,"gw":"fe80::1%3","v6":true}],"dns":[{"luid":9,"v4":["8.8.8.8","8.8.4.4"],"v6":null}]})", rec));
  EXPECT_EQ(rec.direct[0].luid, 5u);
  EXPECT_EQ(rec.direct[0].gw, gw("fe80::1%3"));
  EXPECT_TRUE(rec.direct[0].v6);
  EXPECT_EQ(rec.dns[0].v4, (std::vector<base::IPAddr>{ip("8.8.8.8"), ip("8.8.4.4")}));
  EXPECT_TRUE(rec.dns[0].v6.empty());
}

TEST_F(HostTest, StateFileIsWrittenWholeAndOwnerOnly) {
  addWired();
  auto net = mustUp(true);
  ASSERT_TRUE(stateExists());
  struct stat st {};
  ASSERT_EQ(::stat(statePath_.c_str(), &st), 0);
  // The mask keeps only the permission bits, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(statePath_ + ".tmp"));
  // The wired interface had no stored servers, so both lists are null. The entry is still needed,
  // because it tells cleanup to remove the servers set by up.
  const std::string want = "{\"direct\":[{\"luid\":1,\"gw\":\"192.168.1.1\",\"v6\":false}],\"dns\":[{\"luid\":1,\"v4\":null,\"v6\":null}]}";
  EXPECT_EQ(readState(), want);
  net->down();
  EXPECT_FALSE(stateExists());
}

TEST_F(HostTest, StateWriteFailureIsLoggedAndTheTunnelStays) {
  addWired();
  // The parent folder does not exist, so the file cannot be created. The wired interface gives up
  // a DNS change to record even with iranDirect off.
  UpResult r = up(host_, (dir_ / "missing" / "state.json").string(), kTunName, false);
  EXPECT_FALSE(r.err);
  EXPECT_GE(logCount("state: "), 1);
}

TEST_F(HostTest, CleanupOfMissingEmptyAndInvalidFiles) {
  cleanupLeftovers(*host_, statePath_);
  EXPECT_TRUE(logLines().empty()) << "a missing file is silent";

  writeState("{}");
  cleanupLeftovers(*host_, statePath_);
  EXPECT_FALSE(stateExists());
  EXPECT_EQ(logLines(), std::vector<std::string>{"cleaned up after the last run: 0 route sets, 0 networks' DNS"});

  clearLog();
  writeState("{\"dns\":[");
  cleanupLeftovers(*host_, statePath_);
  // An unreadable file is deleted as well, so the next start does not meet it again.
  EXPECT_FALSE(stateExists());
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("state: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "cleaned up after the last run: 0 route sets, 0 networks' DNS");
}

TEST_F(HostTest, CleanupDeletesTheWholeListThroughTheRecordedGatewayAndRestoresDns) {
  addWired();
  // Without gateways the interface has no default route; its DNS must be restored all the same.
  addNet(kWifi, kWifiIndex, platform::kIfTypeWifi, "", "");
  const auto v4 = split::Iran(false);
  // A few of the routes are still there, the rest went with an earlier network change.
  for (size_t i : {0u, 7u, 100u})
    host_->addRouteEntry(Family::V4, {v4[i], kWired, kWiredIndex, gw("192.168.1.1"), 0});
  // One through another gateway is not ours.
  host_->addRouteEntry(Family::V4, {v4[1], kWired, kWiredIndex, gw("192.168.1.254"), 0});
  writeState(R"({"direct":[{"luid":1,"gw":"192.168.1.1","v6":false}],)"
             R"("dns":[{"luid":1,"v4":["8.8.8.8","8.8.4.4"],"v6":null},{"luid":2,"v4":null,"v6":null},)"
             R"({"luid":99,"v4":["9.9.9.9"],"v6":null}]})");
  // Stands for a server left over from the last run, which the null entry for interface 2 must
  // remove.
  host_->setStored(host_->settingsKey(kWifi), Family::V4, "1.1.1.1");
  cleanupLeftovers(*host_, statePath_);
  for (size_t i : {0u, 7u, 100u}) EXPECT_FALSE(host_->hasRoute(Family::V4, kWired, v4[i]));
  // The prefix and interface match the record but the gateway does not, so the route has to
  // survive.
  EXPECT_TRUE(host_->hasRoute(Family::V4, kWired, v4[1]));
  EXPECT_EQ(host_->stored(host_->settingsKey(kWired), Family::V4), "8.8.8.8,8.8.4.4");
  EXPECT_FALSE(host_->stored(host_->settingsKey(kWifi), Family::V4)) << "null removes static servers";
  // Missing routes and the missing interface 99 log nothing.
  EXPECT_EQ(logLines(), std::vector<std::string>{"cleaned up after the last run: 1 route sets, 3 networks' DNS"});
  EXPECT_FALSE(stateExists());
}

TEST_F(HostTest, StateFileTornAtEveryOffsetIsStillHandled) {
  addNet(kWired, kWiredIndex, platform::kIfTypeEthernet, "192.168.1.1", "fe80::1%12");
  host_->setStored(host_->settingsKey(kWired), Family::V4, "8.8.8.8");
  auto net = mustUp(true);
  // The file is read while the tunnel is up, because down deletes it.
  const std::string whole = readState();
  net->down();
  ASSERT_GT(whole.size(), 40u);
  // Both ends are included. Length 0 is an empty file, which counts as damaged, unlike a missing
  // one; the full length is the only one that must decode without an error.
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    writeState(whole.substr(0, n));
    clearLog();
    cleanupLeftovers(*host_, statePath_);
    EXPECT_FALSE(stateExists());
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("cleaned up after the last run: ", 0), 0u);
    // Even the text that lacks just its closing brace must log one error, and no cut may log two.
    EXPECT_EQ(logCount("state: "), n == whole.size() ? 0 : 1);
  }
}

// The state file must describe a change before it is made: a crash while the direct routes
// are being added leaves a file from which the next start removes them.
TEST_F(HostTest, CrashWhileAddingDirectRoutesLeavesThemRecorded) {
  addWired();
  const auto v4 = split::Iran(false);
  int added = 0;
  std::string atCrash;
  bool crashed = false;
  host_->setFailure([&](std::string_view op) {
    if (op != "addRoute" || crashed) return base::Error();
    // Four tunnel routes, then the direct ones; the process dies after the 10th direct route.
    if (++added == 4 + 10 + 1) {
      crashed = true;
      std::ifstream in(statePath_);
      std::stringstream s;
      s << in.rdbuf();
      atCrash = s.str();
    }
    return base::Error();
  });
  auto net = mustUp(true);
  ASSERT_TRUE(crashed);
  ASSERT_FALSE(atCrash.empty()) << "no state file while direct routes were being added";

  // The next start sees only what the crash left: the first 10 direct routes and that file.
  auto after = std::make_shared<platform::FakeHost>();
  platform::FakeHost::Interface wired;
  wired.luid = kWired;
  wired.index = kWiredIndex;
  after->addInterface(wired);
  // This relies on up adding the prefixes in list order, so that the first ten are the ones in
  // place at the crash.
  for (int i = 0; i < 10; ++i)
    after->addRouteEntry(Family::V4, {v4[i], kWired, kWiredIndex, gw("192.168.1.1"), 0});
  // Overwrites the file of the finished up with the one caught midway.
  writeState(atCrash);
  cleanupLeftovers(*after, statePath_);
  // The ten routes were the only ones on this host, so an empty table means that each was found
  // from the record.
  EXPECT_TRUE(after->routeTable(Family::V4).empty());
  net->down();
}

TEST_F(HostTest, CrashAfterADnsChangeLeavesItRecorded) {
  addWired();
  host_->setStored(host_->settingsKey(kWired), Family::V4, "8.8.4.4");
  // The state file as each setDNS call finds it.
  std::vector<std::string> seen;
  // Returning no error lets every call go ahead, so the callback only watches. A call that finds
  // no file adds an empty string, which keeps the positions in seen equal to the call order.
  host_->setFailure([&](std::string_view op) {
    if (op == "setDNS") {
      std::ifstream in(statePath_);
      std::stringstream s;
      s << in.rdbuf();
      seen.push_back(s.str());
    }
    return base::Error();
  });
  auto net = mustUp(false);
  // The tunnel's two settings, then the wired interface's IPv4 and IPv6.
  ASSERT_EQ(seen.size(), 4u);
  leftovers rec;
  // Entry 2 is the file just before the wired interface's IPv4 servers change, so it must already
  // hold the old server, 8.8.4.4.
  ASSERT_FALSE(decodeLeftovers(seen[2], rec)) << seen[2];
  ASSERT_EQ(rec.dns.size(), 1u);
  EXPECT_EQ(rec.dns[0].luid, kWired);
  EXPECT_EQ(rec.dns[0].v4, std::vector<base::IPAddr>{ip("8.8.4.4")});
  net->down();
}

}  // namespace
}  // namespace halvik::host
