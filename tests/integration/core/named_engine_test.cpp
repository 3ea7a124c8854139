// The engine's named requests against an in-process halvik-server: answers, registration with a
// full account and a replaced device, the refusal codes, a server that never answers, no
// session, and the place exchange with its IPv6 verdict and SetPlace.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "core/config_v2.h"
#include "core/registration.h"
#include "engine_probe.h"
#include "session/reset_error.h"
#include "token/builtin.h"
#include "token/issue.h"

namespace halvik::core {
namespace {

using namespace std::chrono_literals;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::vector<uint8_t> kSecret(16, 7);

// Registration needs endpoints to write into the tokens it issues.
void withEndpoints(server::ServerConfig& c) {
  c.endpoints = {token::Endpoint{}};
  c.endpoints[0].Addr = "127.0.0.1:1";
  c.endpoints[0].Transports = "udp";
}

struct NamedEngine : ::testing::Test {
  void SetUp() override {
    srv = std::make_unique<testing::namedServer>([](server::ServerConfig& c) {
      c.maxDevices = 1;
      withEndpoints(c);
    });
    ASSERT_TRUE(srv->srv) << srv->startErr;
    const int64_t now = unixNow();
    struct sub {
      const char* name;
      int64_t expires;
      int64_t volume;
      bool loggedOut;
    };
    for (const sub& s : {sub{"fam", now + 86400, -1, false}, sub{"empty", now + 86400, 0, false},
                         sub{"old", now - 1, -1, false}, sub{"gone", now + 86400, -1, true}})
      ASSERT_FALSE(srv->srv->Store().addSubscription({s.name, kSecret, s.expires, s.volume, s.loggedOut, false}));
  }
  void TearDown() override { srv.reset(); }

  // A config of client whose access key holds the credential of sub (with secret).
  core::Config accessConfig(const crypto::KeyPair& client, const std::string& sub,
                            const std::vector<uint8_t>& secret = kSecret) {
    core::Config c = testing::configFor(*srv, client);
    token::AccessKey ak;
    ak.Token.Serial = 1;
    ak.Token.Expiry = token::Instant(std::chrono::seconds(unixNow() + 86400));
    ak.Token.ServerKey = token::Bytes(srv->cfg.key.Public.begin(), srv->cfg.key.Public.end());
    ak.Token.Endpoints = srv->cfg.endpoints;
    ak.Sub = sub;
    ak.Secret = secret;
    auto text = token::IssueAccessKey(ak, *srv->cfg.operatorKey, 1, *token::BuiltinAccessTable().find(1));
    EXPECT_TRUE(text.ok()) << text.error().text();
    c.Access = text.ok() ? *text : "";
    c.Operator = base::EncodeBase64URL(srv->cfg.operatorKey->Public);
    return c;
  }

  std::shared_ptr<Engine> start(const crypto::KeyPair& client, Options o = {}) {
    if (o.Config.Server.empty()) o.Config = testing::configFor(*srv, client);
    o.Timing.RequestTimeout = 5s;
    auto e = Start(std::move(o));
    EXPECT_TRUE(e.ok()) << e.error().text();
    return e.ok() ? *e : nullptr;
  }

  std::unique_ptr<testing::namedServer> srv;
};

uint64_t resetCode(const base::Error& err) {
  auto* r = base::As<session::ResetError>(err);
  return r ? r->Code : ~uint64_t{0};
}

TEST_F(NamedEngine, AnsweringServer) {
  auto e = start(srv->listed);
  ASSERT_TRUE(e);
  testing::engineStopper stop{e};

  auto places = e->Places();
  ASSERT_TRUE(places.ok()) << places.error().text();
  EXPECT_EQ(*places, R"({"Current":"de","Home":"de","Places":["de","nl"]})");

  auto latest = e->LatestVersion("2.0.0");
  ASSERT_TRUE(latest.ok()) << latest.error().text();
  EXPECT_EQ(*latest, "3.1.4");
  EXPECT_EQ(engineProbe::app(*e), "2.0.0");
  // An empty version is sent as no body, and the server still answers.
  latest = e->LatestVersion("");
  ASSERT_TRUE(latest.ok()) << latest.error().text();
  EXPECT_EQ(*latest, "3.1.4");

  auto account = e->Account();
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(*account, R"({"listed":true,"sub":""})");

  // A listed key without an account has no referrals: the server's reset comes back as it is.
  auto referrals = e->Referrals();
  ASSERT_FALSE(referrals.ok());
  EXPECT_EQ(referrals.error().text(), "stream reset by peer (code 4)");
  auto emergency = e->Emergency();
  ASSERT_FALSE(emergency.ok());
  EXPECT_EQ(resetCode(emergency.error()), 4u);
  EXPECT_EQ(engineProbe::openFail(*e), 0);
}

TEST_F(NamedEngine, RegistrationFullAccountAndReplacement) {
  const crypto::KeyPair first = testing::randomKeyPair();
  const core::Config firstCfg = accessConfig(first, "fam");
  Options o;
  o.Config = firstCfg;
  o.Model = "ThinkPad";
  o.Platform = "windows";
  auto a = start(first, o);
  ASSERT_TRUE(a);
  testing::engineStopper stopA{a};

  // Not yet listed: an access config without a token wants a registration.
  EXPECT_TRUE(a->WantsRegister(firstCfg));
  auto tok = a->RegisterReplacing("", firstCfg);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->find_first_of(" \r\n"), std::string::npos);  // the server's line feed is gone
  auto imported = ImportToken(firstCfg, *tok);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_EQ(imported->Server, "127.0.0.1:1");
  EXPECT_FALSE(a->WantsRegister(*imported));  // a token, and the server never said unlisted

  // Registered now, so the account and its emergency config (once) are open to it.
  auto account = a->Account();
  ASSERT_TRUE(account.ok()) << account.error().text();
  auto j = base::ParseJSON(*account);
  ASSERT_TRUE(j.ok()) << *account;
  EXPECT_EQ((*j)["sub"], "fam");
  auto emergency = a->Emergency();
  ASSERT_TRUE(emergency.ok()) << emergency.error().text();
  EXPECT_EQ(*emergency, "halvik://emergency");
  emergency = a->Emergency();
  ASSERT_FALSE(emergency.ok());
  EXPECT_EQ(emergency.error().text(), "emergency used");
  EXPECT_TRUE(base::Is(emergency.error(), ErrEmergencyUsed));
  EXPECT_EQ(resetCode(emergency.error()), 8u);

  // Referrals: the list, a claim sent as its decimal text, and a negative id refused.
  auto id = srv->srv->Store().addReferral("fam", "empty", 30);
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(srv->srv->Store().putDevice({testing::randomKeyPair().Public, "empty", "m", "p", unixNow()}));
  auto referrals = a->Referrals();
  ASSERT_TRUE(referrals.ok()) << referrals.error().text();
  EXPECT_NE(referrals->find("\"id\":" + std::to_string(*id)), std::string::npos) << *referrals;
  auto claim = a->ClaimReferral(*id);
  ASSERT_TRUE(claim.ok()) << claim.error().text();
  EXPECT_EQ(*claim, R"({"days":30,"id":)" + std::to_string(*id) + "}");
  auto negative = a->ClaimReferral(-*id);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(resetCode(negative.error()), 1u);

  // A second device finds the account full: the devices come back with the server's answer.
  const crypto::KeyPair second = testing::randomKeyPair();
  const core::Config secondCfg = accessConfig(second, "fam");
  o.Config = secondCfg;
  o.Model = "Pixel";
  o.Platform = "android";
  auto b = start(second, o);
  ASSERT_TRUE(b);
  testing::engineStopper stopB{b};
  auto full = b->RegisterReplacing("", secondCfg);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "devices full");
  const auto* devices = base::As<DevicesFull>(full.error());
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->Devices.size(), 1u);
  EXPECT_EQ(devices->Devices[0].Key, base::EncodeBase64URL(first.Public));
  EXPECT_EQ(devices->Devices[0].Model, "ThinkPad");
  EXPECT_EQ(devices->Devices[0].Platform, "windows");
  EXPECT_GT(devices->Devices[0].Last, 0);
  EXPECT_EQ(devices->JSON.front(), '{');

  // Giving up the first device makes room.
  auto replaced = b->RegisterReplacing(devices->Devices[0].Key, secondCfg);
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  EXPECT_TRUE(ImportToken(secondCfg, *replaced).ok());

  // A config with another client key is refused before anything is sent.
  auto other = b->RegisterReplacing("", firstCfg);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "config: new server or client key; reconnect");
  EXPECT_FALSE(b->WantsRegister(firstCfg));
}

TEST_F(NamedEngine, RefusedRegistrationsCarryTheirCodes) {
  const crypto::KeyPair client = testing::randomKeyPair();
  auto e = start(client);
  ASSERT_TRUE(e);
  testing::engineStopper stop{e};
  struct tc {
    const char* sub;
    std::vector<uint8_t> secret;
    const char* err;
    uint64_t code;
  };
  const tc cases[] = {
      {"empty", kSecret, "no volume", 5},
      {"old", kSecret, "expired", 6},
      {"gone", kSecret, "logged out", 7},
      {"fam", std::vector<uint8_t>(16, 8), "old key", 9},
      {"nobody", kSecret, "old key", 9},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.sub);
    auto r = e->RegisterReplacing("", accessConfig(client, c.sub, c.secret));
    EXPECT_FALSE(r.ok());
    if (r.ok()) continue;
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_EQ(resetCode(r.error()), c.code);
  }
  // Unlisted, the account is refused with code 4, which the session notes for WantsRegister.
  auto account = e->Account();
  ASSERT_FALSE(account.ok());
  EXPECT_EQ(account.error().text(), "stream reset by peer (code 4)");
  core::Config withToken = accessConfig(client, "fam");
  withToken.Token = "a-token";
  EXPECT_TRUE(e->WantsRegister(withToken));   // the mark was set
  EXPECT_FALSE(e->WantsRegister(withToken));  // and taking it cleared it
}

TEST_F(NamedEngine, EmergencyRefusalsAreNamedAndTheAccountIsNot) {
  struct tc {
    const char* sub;
    const char* err;
    uint64_t code;
  };
  for (const tc& c : {tc{"gone", "logged out", 7}, tc{"old", "expired", 6}}) {
    SCOPED_TRACE(c.sub);
    const crypto::KeyPair client = testing::randomKeyPair();
    EXPECT_FALSE(srv->srv->Store().putDevice({client.Public, c.sub, "m", "p", unixNow()}));
    auto e = start(client);
    if (!e) continue;
    testing::engineStopper stop{e};
    auto emergency = e->Emergency();
    EXPECT_FALSE(emergency.ok());
    if (!emergency.ok()) {
      EXPECT_EQ(emergency.error().text(), c.err);
      EXPECT_EQ(resetCode(emergency.error()), c.code);
    }
    // The account of the same subscription is an answer, not a refusal.
    auto account = e->Account();
    EXPECT_TRUE(account.ok());
    if (account.ok()) {
      EXPECT_NE(account->find(R"("active":false)"), std::string::npos) << *account;
    }
  }
}

TEST_F(NamedEngine, SilentServerAndNoSession) {
  srv = std::make_unique<testing::namedServer>(
      [](server::ServerConfig& c) {
        withEndpoints(c);
        c.namedDelayMs = {{"account", 60'000}, {"emergency", 60'000}};
      });
  ASSERT_TRUE(srv->srv) << srv->startErr;
  Options o;
  o.Timing.RequestTimeout = 500ms;
  o.Config = testing::configFor(*srv, srv->listed);
  auto e = Start(o);
  ASSERT_TRUE(e.ok()) << e.error().text();
  testing::engineStopper stop{*e};
  for (auto req : {&Engine::Account, &Engine::Emergency}) {
    const base::Time begin = base::Now();
    auto r = ((**e).*req)();
    const auto took = base::Now() - begin;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "stream reset locally (code 0)");
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s);
  }

  // A server that is not there: no session within the wait, counted as a failed open.
  Options gone;
  gone.Config = testing::configFor(*srv, srv->listed);
  gone.Config.Server = "127.0.0.1:9";
  gone.Timing.SessionWait = 300ms;
  auto g = Start(gone);
  ASSERT_TRUE(g.ok()) << g.error().text();
  testing::engineStopper stopG{*g};
  auto places = (*g)->Places();
  ASSERT_FALSE(places.ok());
  EXPECT_EQ(places.error().text(), "no session");
  auto reg = (*g)->RegisterReplacing("", accessConfig(srv->listed, "fam"));
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().text(), "no session");
  EXPECT_EQ(engineProbe::openFail(**g), 2);
}

TEST_F(NamedEngine, ThePlaceExchangeDecidesIPv6) {
  struct tc {
    const char* place;
    const char* current;  // the place the server then gives the session
    bool noV6;
  };
  for (const tc& c : {tc{"nl", "nl", true}, tc{"de", "de", false}, tc{"", "de", false},
                      tc{"atlantis", "de", false}}) {
    SCOPED_TRACE(c.place);
    Options o;
    o.Place = c.place;
    auto e = start(srv->listed, o);
    if (!e) continue;
    testing::engineStopper stop{e};
    EXPECT_TRUE(engineProbe::waitSession(*e, 10s));
    EXPECT_EQ(engineProbe::noV6(*e), c.noV6);
    auto places = e->Places();
    EXPECT_TRUE(places.ok());
    if (places.ok()) {
      EXPECT_NE(places->find(std::string(R"("Current":")") + c.current + "\""), std::string::npos) << *places;
    }
  }
}

TEST_F(NamedEngine, AnUnansweredPlaceLeavesIPv6OnAndTheSessionInUse) {
  srv = std::make_unique<testing::namedServer>([](server::ServerConfig& c) { c.namedDelayMs = {{"place", 60'000}}; });
  ASSERT_TRUE(srv->srv) << srv->startErr;
  Options o;
  o.Place = "nl";  // away from home: an answer would turn IPv6 off
  o.Timing.PlaceTimeout = 300ms;
  const base::Time begin = base::Now();
  auto e = start(srv->listed, o);
  ASSERT_TRUE(e);
  testing::engineStopper stop{e};
  auto s = engineProbe::waitSession(*e, 10s);
  ASSERT_TRUE(s);
  EXPECT_GE(base::Now() - begin, 300ms);
  EXPECT_FALSE(engineProbe::noV6(*e));
  auto version = e->LatestVersion("1.0");
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_EQ(*version, "3.1.4");
}

TEST_F(NamedEngine, SetPlaceClosesTheSessionOnlyForAnotherPlace) {
  Options o;
  o.Place = "de";
  auto e = start(srv->listed, o);
  ASSERT_TRUE(e);
  testing::engineStopper stop{e};
  auto first = engineProbe::waitSession(*e, 10s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(engineProbe::noV6(*e));

  e->SetPlace("de");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(first->Done().IsSet());
  EXPECT_EQ(engineProbe::current(*e), first);

  e->SetPlace("nl");
  EXPECT_TRUE(first->Done().WaitUntil(base::Now() + 5s));
  auto second = engineProbe::waitSession(*e, 10s, first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(engineProbe::noV6(*e));
  auto places = e->Places();
  ASSERT_TRUE(places.ok()) << places.error().text();
  EXPECT_NE(places->find(R"("Current":"nl")"), std::string::npos) << *places;
}

TEST_F(NamedEngine, APlaceChosenDuringThePlaceExchangeIsTheOneUsed) {
  srv = std::make_unique<testing::namedServer>([](server::ServerConfig& c) { c.namedDelayMs = {{"place", 2'000}}; });
  ASSERT_TRUE(srv->srv) << srv->startErr;
  Options o;
  o.Place = "de";
  auto e = start(srv->listed, o);
  ASSERT_TRUE(e);
  testing::engineStopper stop{e};
  std::this_thread::sleep_for(700ms);  // the first session's place answer is still on its way
  ASSERT_FALSE(engineProbe::current(*e));
  e->SetPlace("nl");
  auto s = engineProbe::waitSession(*e, 15s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(engineProbe::noV6(*e));
  auto places = e->Places();
  ASSERT_TRUE(places.ok()) << places.error().text();
  EXPECT_NE(places->find(R"("Current":"nl")"), std::string::npos) << *places;
}

}  // namespace
}  // namespace halvik::core
