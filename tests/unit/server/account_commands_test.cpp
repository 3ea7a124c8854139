// The operator's account commands over an in-memory store: revoke, devices and usage, with
// their refusals of missing or malformed options and unknown subscriptions.
#include "server/account_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64url.h"

namespace halvik::server {
namespace {

using nlohmann::json;

crypto::Key keyOf(uint8_t fill) {
  crypto::Key k{};
  k.fill(fill);
  return k;
}

std::vector<json> lines(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(json::parse(l));
  return v;
}

struct AccountCommands : ::testing::Test {
  AccountCommands() {
    db = std::move(*store::Open(""));
    EXPECT_FALSE(db->addSubscription({"alice", {1}, 5000, 10, false, false}));
    EXPECT_FALSE(db->addSubscription({"bob", {1}, 6000, -1, false, false}));
    EXPECT_FALSE(db->putDevice({keyOf(1), "alice", "pixel", "android", 100}));
    EXPECT_FALSE(db->putDevice({keyOf(2), "alice", std::string("bad \xff utf-8"), "linux", 200}));
    EXPECT_FALSE(db->addUsage(keyOf(1), 2'500'000, 300));
  }
  std::unique_ptr<store> db;
  std::ostringstream out;
};

TEST_F(AccountCommands, RefuseWhatTheyCannotUse) {
  struct bad {
    const char* command;
    std::map<std::string, std::string> options;
    const char* error;
  };
  const bad cases[] = {
      {"revoke", {}, "revoke: --client is required"},
      {"revoke", {{"client", "not a key"}}, "revoke: client key"},
      {"devices", {}, "devices: --sub is required"},
      {"devices", {{"sub", "carol"}}, "devices: no subscription \"carol\""},
      {"usage", {{"sub", "carol"}}, "usage: no subscription \"carol\""},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string cmd = c.command;
    base::Error err = cmd == "revoke"    ? revokeCommand(c.options, *db, out)
                      : cmd == "devices" ? devicesCommand(c.options, *db, out)
                                         : usageCommand(c.options, *db, out);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(AccountCommands, RevokeRefusesTheKey) {
  const std::string pub = base::EncodeBase64URL(keyOf(1));
  ASSERT_FALSE(revokeCommand({{"client", pub}}, *db, out));
  EXPECT_EQ(out.str(), "revoked " + pub + "\n");
  EXPECT_TRUE(db->isRevoked(keyOf(1)));
  EXPECT_FALSE(db->isRevoked(keyOf(2)));
}

TEST_F(AccountCommands, DevicesListSeenAndBytes) {
  ASSERT_FALSE(devicesCommand({{"sub", "alice"}}, *db, out));
  auto v = lines(out.str());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["key"], base::EncodeBase64URL(keyOf(1)));
  EXPECT_EQ(v[0]["model"], "pixel");
  EXPECT_EQ(v[0]["registered"], 100);
  EXPECT_EQ(v[0]["seen"], 300);
  EXPECT_EQ(v[0]["bytes"], 2'500'000);
  EXPECT_EQ(v[1]["seen"], 0);
  EXPECT_EQ(v[1]["model"], "bad \xef\xbf\xbd utf-8");  // the invalid byte replaced
}

TEST_F(AccountCommands, UsageOfOneOrEverySubscription) {
  ASSERT_FALSE(usageCommand({}, *db, out));
  auto all = lines(out.str());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], json({{"sub", "alice"}, {"used_bytes", 2'500'000}, {"volume_mb", 10}, {"left_mb", 8},
                          {"expires", 5000}}));
  EXPECT_EQ(all[1]["left_mb"], -1);
  EXPECT_EQ(all[1]["volume_mb"], -1);
  std::ostringstream one;
  ASSERT_FALSE(usageCommand({{"sub", "bob"}}, *db, one));
  EXPECT_EQ(lines(one.str()).size(), 1u);
  EXPECT_EQ(lines(one.str())[0]["sub"], "bob");
}

}  // namespace
}  // namespace halvik::server
