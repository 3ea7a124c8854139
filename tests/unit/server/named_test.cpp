// The named services against an in-memory store: registration with its refusals, full
// accounts and replacements, and the account, emergency, referral, claim, place and version
// answers.
#include "server/named.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "token/open.h"

namespace halvik::server {
namespace {

using nlohmann::json;

// Fixed time in seconds, handed to the services with each request, so expiry times can be compared
// exactly instead of within a margin.
constexpr int64_t kNow = 1'800'000'000;

// Builds the private key from one repeated byte. The same seed gives the same pair, so a test can
// recompute a client's private key from its seed instead of storing it.
crypto::KeyPair keyOf(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv.fill(seed);
  return *crypto::KeyPairFromPrivate(priv);
}

// Sets up a store with one subscription, alice, and the services over it. Tests play a client by
// making a clientState and passing it to answer(), which may change it, then check the reply, the
// client state and the store together.
struct namedFixture : ::testing::Test {
  namedFixture() {
    cfg.key = keyOf(1);
    cfg.operatorKey = *token::NewSigningKey();
    cfg.places = {"de", "nl"};
    cfg.version = "2.1.0";
    cfg.emergency = "halvik://emergency-config";
    // Two slots, so the third device of an account meets the limit.
    cfg.maxDevices = 2;
    token::Endpoint ep;
    ep.Addr = "203.0.113.5:443";
    ep.Transports = "udp,tcp";
    cfg.endpoints = {ep};
    db = std::move(*store::Open(""));
    services = std::make_unique<namedServices>(cfg, *db);
    // The secret is 16 bytes of 7, matching the defaults of credential(). The subscription ends
    // one day after kNow, and its volume of -1 does not count as used up, while 0 does in the
    // refusal cases.
    subscription s{"alice", std::vector<uint8_t>(16, 7), kNow + 86400, -1, false, false};
    EXPECT_FALSE(db->addSubscription(s));
  }
  // Gives the short form of a registration body, the name and the base64url secret joined by a
  // colon. Another fill byte makes a wrong secret for the same name.
  std::string credential(const std::string& sub = "alice", uint8_t fill = 7) {
    return sub + ":" + base::EncodeBase64URL(std::vector<uint8_t>(16, fill));
  }
  clientState client(uint8_t seed, bool listed = false) {
    clientState c;
    c.key = keyOf(seed).Public;
    c.listed = listed;
    return c;
  }

  // Members are destroyed in reverse order, so services goes first, while the config and store it
  // was built from still exist.
  ServerConfig cfg;
  std::unique_ptr<store> db;
  std::unique_ptr<namedServices> services;
};

TEST_F(namedFixture, RegistrationIssuesATokenForTheSessionsKey) {
  clientState c = client(10);
  auto r = services->answer("register", credential(), c, kNow);
  ASSERT_FALSE(r.isReset) << r.reset;
  // The token text ends with a line feed, which has to be cut off before decoding.
  ASSERT_TRUE(r.body.ends_with("\n"));
  auto raw = base::DecodeBase64URL(r.body.substr(0, r.body.size() - 1));
  ASSERT_TRUE(raw.ok());
  // Opening takes the client's private key and the operator's public key, so success shows both
  // that the token was made for this client and who issued it.
  auto tok = token::Open(*raw, keyOf(10).Private, cfg.operatorKey->Public, token::Instant(std::chrono::seconds(kNow)));
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->ServerKey, token::Bytes(cfg.key.Public.begin(), cfg.key.Public.end()));
  EXPECT_EQ(tok->Endpoints, cfg.endpoints);
  EXPECT_EQ(tok->Expiry.time_since_epoch().count(), kNow + 86400);  // capped at the subscription's end
  // Registration changes the caller's state in place, so the same session can use the other
  // services at once.
  EXPECT_TRUE(c.listed);
  ASSERT_TRUE(db->findDevice(c.key).has_value());
  EXPECT_EQ(db->findDevice(c.key)->sub, "alice");
  // Another client's key cannot open it.
  EXPECT_FALSE(token::Open(*raw, keyOf(11).Private, cfg.operatorKey->Public, token::kNoTime).ok());
  // Registering again gives a newer token to the same device.
  auto again = services->answer("register", credential(), c, kNow);
  ASSERT_FALSE(again.isReset);
  auto raw2 = base::DecodeBase64URL(again.body.substr(0, again.body.size() - 1));
  auto tok2 = token::Open(*raw2, keyOf(10).Private, cfg.operatorKey->Public, token::kNoTime);
  ASSERT_TRUE(tok2.ok());
  // Serials grow with each issue, even when time, client and subscription are the same.
  EXPECT_GT(tok2->Serial, tok->Serial);
  // A device is identified by its key, so registering again does not use up a second slot.
  EXPECT_EQ(db->devices("alice").size(), 1u);
}

TEST_F(namedFixture, RegistrationRefusals) {
  struct refusal {
    const char* name;
    subscription sub;
    std::string body;
    uint64_t code;
  };
  // Rows without a subscription add nothing to the store. Unknown name, wrong secret and malformed
  // body share one code, so the reply does not tell which part was wrong. The expired row ends
  // exactly at kNow: the end time itself is already too late.
  const std::vector<refusal> cases{
      {"unknown subscription", {}, "nobody:" + base::EncodeBase64URL(std::vector<uint8_t>(16, 7)), kResetOldKey},
      {"wrong secret", {}, credential("alice", 8), kResetOldKey},
      {"not a credential", {}, "no colon here", kResetOldKey},
      {"bad JSON", {}, "{\"sub\":", kResetOldKey},
      {"no volume", {"bob", std::vector<uint8_t>(16, 1), kNow + 100, 0, false, false}, credential("bob", 1), kResetNoVolume},
      {"expired", {"carol", std::vector<uint8_t>(16, 2), kNow, -1, false, false}, credential("carol", 2), kResetExpired},
      {"logged out", {"dave", std::vector<uint8_t>(16, 3), kNow + 100, 5, true, false}, credential("dave", 3), kResetLoggedOut},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A failed ASSERT returns from the function it stands in. Inside this lambda it ends only the
    // current row, and the remaining rows still run.
    [&] {
      if (!tc.sub.name.empty()) {
        ASSERT_FALSE(db->addSubscription(tc.sub));
      }
      clientState c = client(20);
      auto r = services->answer("register", tc.body, c, kNow);
      EXPECT_TRUE(r.isReset);
      EXPECT_EQ(r.reset, tc.code);
      // A refusal must leave no trace: the client stays unlisted and its key is not stored.
      EXPECT_FALSE(c.listed);
      EXPECT_FALSE(db->findDevice(c.key).has_value());
    }();
  }
}

TEST_F(namedFixture, FullAccountListsDevicesAndReplaceFreesASlot) {
  // Seeds 30 and 31 fill both slots. Each registers at kNow plus its seed, so the devices have
  // distinct times, such as kNow + 30 for the first.
  for (uint8_t seed : {30, 31}) {
    clientState c = client(seed);
    // The JSON form of the body carries the device's model and platform besides the credential,
    // and asks for a choice of devices when the account is full.
    json body = {{"sub", "alice"}, {"secret", base::EncodeBase64URL(std::vector<uint8_t>(16, 7))},
                 {"model", "m" + std::to_string(seed)}, {"platform", "windows"}, {"choose", true}, {"replace", ""}};
    ASSERT_FALSE(services->answer("register", body.dump(), c, kNow + seed).isReset);
  }
  clientState third = client(32);
  json body = {{"sub", "alice"}, {"secret", base::EncodeBase64URL(std::vector<uint8_t>(16, 7))},
               {"model", "m32"}, {"platform", "windows"}, {"choose", true}, {"replace", ""}};
  auto full = services->answer("register", body.dump(), third, kNow);
  ASSERT_FALSE(full.isReset);
  // The first character tells the two replies apart: a device list is a JSON object, while
  // base64url token text cannot contain a brace.
  ASSERT_EQ(full.body.front(), '{');
  json answer = json::parse(full.body);
  ASSERT_EQ(answer["devices"].size(), 2u);
  EXPECT_EQ(answer["devices"][0]["model"], "m30");
  EXPECT_EQ(answer["devices"][1]["model"], "m31");
  EXPECT_EQ(answer["devices"][0]["last"], kNow + 30);
  EXPECT_EQ(answer["devices"][0]["key"], base::EncodeBase64URL(keyOf(30).Public));
  // Being offered the list does not let the client in; it must ask again and name a device to
  // replace.
  EXPECT_FALSE(third.listed);

  // Sends back a key from the list. That device is removed and the new one takes its slot, so the
  // count stays at 2.
  body["replace"] = answer["devices"][0]["key"];
  auto replaced = services->answer("register", body.dump(), third, kNow);
  ASSERT_FALSE(replaced.isReset);
  EXPECT_NE(replaced.body.front(), '{');
  EXPECT_TRUE(third.listed);
  EXPECT_FALSE(db->findDevice(keyOf(30).Public).has_value());
  auto devices = db->devices("alice");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].model, "m32");
}

TEST_F(namedFixture, UnlistedClientsMayOnlyRegisterAskVersionAndPlace) {
  clientState c = client(40);
  // These need a listed client, and the check comes before the body matters, since the body is
  // empty for each of them.
  for (const char* service : {"account", "emergency", "referrals", "claim", "logs"}) {
    SCOPED_TRACE(service);
    auto r = services->answer(service, "", c, kNow);
    EXPECT_TRUE(r.isReset);
    EXPECT_EQ(r.reset, kResetNotListed);
  }
  // The reply is the server's configured version, not the one the client sent.
  EXPECT_EQ(services->answer("version", "2.0.0", c, kNow).body, "2.1.0");
  EXPECT_FALSE(services->answer("place", "", c, kNow).isReset);
  // For a listed client an unknown service name gets a different code, so a client can tell a
  // wrong request from a missing registration.
  clientState listed = client(41, true);
  auto unknown = services->answer("nonsense", "", listed, kNow);
  EXPECT_TRUE(unknown.isReset);
  EXPECT_EQ(unknown.reset, kResetRefused);
}

TEST_F(namedFixture, PlaceAnswers) {
  struct c {
    const char* body;
    const char* current;
  };
  // A place outside the configured list falls back to the home place, here the first entry: "mars"
  // gives "de".
  for (const c& tc : {c{"nl", "nl"}, c{"de", "de"}, c{"mars", "de"}}) {
    SCOPED_TRACE(tc.body);
    clientState cl = client(50);
    auto r = services->answer("place", tc.body, cl, kNow);
    json j = json::parse(r.body);
    EXPECT_EQ(j["Current"], tc.current);
    EXPECT_EQ(j["Home"], "de");
    // The choice is kept in the client state, which is how the later request with an empty body
    // still finds it.
    EXPECT_EQ(cl.place, tc.current);
    // An empty body lists without changing the choice.
    EXPECT_EQ(json::parse(services->answer("place", "", cl, kNow).body)["Current"], tc.current);
  }
}

TEST_F(namedFixture, AccountEmergencyAndTheirRefusals) {
  clientState c = client(60);
  // Sets c.listed, without which the requests below would be turned away as not listed.
  ASSERT_FALSE(services->answer("register", credential(), c, kNow).isReset);
  json acct = json::parse(services->answer("account", "", c, kNow).body);
  EXPECT_EQ(acct["sub"], "alice");
  EXPECT_EQ(acct["devices"], 1);
  EXPECT_EQ(acct["active"], true);

  auto first = services->answer("emergency", "", c, kNow);
  ASSERT_FALSE(first.isReset);
  EXPECT_EQ(first.body, cfg.emergency);
  // The emergency config is given out once; the same client asking again at the same time is
  // refused.
  auto second = services->answer("emergency", "", c, kNow);
  EXPECT_TRUE(second.isReset);
  EXPECT_EQ(second.reset, kResetEmergencyUsed);
  // The subscription ends at this very second. Expiry is reported although the emergency config
  // was also used already, so expiry takes precedence.
  auto late = services->answer("emergency", "", c, kNow + 86400);
  EXPECT_EQ(late.reset, kResetExpired);

  // A key the operator let in directly has no account to speak of.
  clientState direct = client(61, true);
  // Stores a device with an empty subscription name. The account reply then works but names no
  // subscription, and the emergency request is refused even though the client is listed.
  ASSERT_FALSE(db->putDevice({direct.key, "", "", "", kNow}));
  EXPECT_EQ(json::parse(services->answer("account", "", direct, kNow).body)["sub"], "");
  EXPECT_EQ(services->answer("emergency", "", direct, kNow).reset, kResetNotListed);
}

TEST_F(namedFixture, ReferralsAreClaimedOnceAfterTheInvitedAccountRegisters) {
  clientState alice = client(70);
  ASSERT_FALSE(services->answer("register", credential(), alice, kNow).isReset);
  ASSERT_FALSE(db->addSubscription({"erin", std::vector<uint8_t>(16, 9), kNow + 86400, -1, false, false}));
  // Alice is the inviter, erin the invited account, and 7 the days alice gains.
  auto id = db->addReferral("alice", "erin", 7);
  ASSERT_TRUE(id.ok());

  json list = json::parse(services->answer("referrals", "", alice, kNow).body)["referrals"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], *id);
  EXPECT_EQ(list[0]["claimed"], false);

  const std::string idText = std::to_string(*id);
  EXPECT_EQ(services->answer("claim", idText, alice, kNow).reset, kResetRefused);  // erin has no device yet
  clientState erin = client(71);
  ASSERT_FALSE(services->answer("register", credential("erin", 9), erin, kNow).isReset);
  // Erin has registered by now, so the referral could be claimed and these refusals come from the
  // text alone. Only a plain number that matches a referral will do: a leading space is not
  // skipped, and 99 names no referral.
  for (const char* bad : {"", "x", "-1", "99", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(services->answer("claim", bad, alice, kNow).reset, kResetRefused);
  }
  EXPECT_EQ(services->answer("claim", idText, erin, kNow).reset, kResetRefused);  // not erin's to claim
  auto claimed = services->answer("claim", idText, alice, kNow);
  ASSERT_FALSE(claimed.isReset);
  EXPECT_EQ(json::parse(claimed.body)["days"], 7);
  // The reward is added to the old end time, not to the time of the claim: 1 + 7 = 8 days after
  // kNow.
  EXPECT_EQ(db->findSubscription("alice")->expires, kNow + 86400 + 7 * 86400);
  // The same id that just worked is now spent, so a repeat cannot extend the subscription again.
  EXPECT_EQ(services->answer("claim", idText, alice, kNow).reset, kResetRefused);
}

TEST_F(namedFixture, NoOperatorKeyNoRegistration) {
  // The services were built before this line, so the test relies on them reading the fixture's
  // config and not a copy taken earlier.
  cfg.operatorKey.reset();
  clientState c = client(80);
  EXPECT_EQ(services->answer("register", credential(), c, kNow).reset, kResetRefused);
  EXPECT_FALSE(db->findDevice(c.key).has_value());
}

TEST(Store, SerialsSurviveReopening) {
  const std::string path = ::testing::TempDir() + "/halvik_store_test.db";
  // A file left by an earlier run would continue its serials, and the first one would not be 1.
  std::remove(path.c_str());
  {
    // The inner block closes the first store before the file is opened again, so what is read
    // later must come from disk.
    auto s = store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(*(*s)->nextSerial(), 1u);
    EXPECT_EQ(*(*s)->nextSerial(), 2u);
    // The quote and the SQL in this name must be treated as data. Spliced into a statement, they
    // would end the string early and run as commands.
    ASSERT_FALSE((*s)->addSubscription({"o'brien; DROP TABLE devices;--", {1}, 5, 1, false, false}));
  }
  auto s = store::Open(path);
  ASSERT_TRUE(s.ok());
  // The counter continues after 1 and 2. Starting over would issue serials twice and break the
  // rule that newer tokens have higher ones.
  EXPECT_EQ(*(*s)->nextSerial(), 3u);
  ASSERT_TRUE((*s)->findSubscription("o'brien; DROP TABLE devices;--").has_value());
  EXPECT_TRUE((*s)->devices("x").empty());
  // A name can be added only once; the second attempt returns an error even with identical values.
  EXPECT_TRUE((*s)->addSubscription({"o'brien; DROP TABLE devices;--", {1}, 5, 1, false, false}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace halvik::server
