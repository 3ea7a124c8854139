// The operations that go through the running engine, against a fake engine whose answers the
// test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64url.h"
#include "core/config_v2.h"
#include "helper/exchange.h"
#include "helper/tunnel.h"
#include "support/helper_fakes.h"
#include "base/keys.h"
#include "token/issue.h"
#include "token/primitives.h"

namespace halvik::helper {
namespace {

using testing::key;
using testing::v1Config;

std::string line(const base::JSON& req) { return base::WriteJSON(req) + "\n"; }

// Starts each test with a helper that has no tunnel. A test that needs one calls bringUp() first
// and then sets the answers of the fake engine it created.
class ServerOps : public ::testing::Test {
 protected:
  ServerOps() : h(world.make("/nonexistent/halvik-server-ops")) {}
  // Leaves engine pointing at the first engine the world made. Before this call engine is null, so
  // a test without a tunnel must not use it.
  void bringUp() {
    request r;
    r.URI = v1Config("home").URI();
    ASSERT_FALSE(start(h, r));
    engine = world.engine(0);
  }
  // Also runs after tests that never brought a tunnel up, so stop() is called on an idle helper
  // too.
  void TearDown() override { stop(h, "user"); }

  // Declared before h, whose settings are made from it in the constructor, and destroyed after it.
  testing::fakeWorld world;
  helper h;
  std::shared_ptr<testing::fakeEngine> engine;
};

TEST_F(ServerOps, WithoutATunnelEveryServerQuestionIsNotConnected) {
  const std::string uri = v1Config("home").URI();
  for (const char* op : {"places", "account", "emergency", "latest", "referrals", "claim"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(answerLine(h, line({{"op", op}})), "{\"err\":\"not connected\"}\n");
  }
  // Sent apart from the loop because this request also carries a config URI.
  EXPECT_EQ(answerLine(h, line({{"op", "register"}, {"uri", uri}})),
            "{\"err\":\"not connected\"}\n");
  // Those that only pass something on answer nothing.
  for (const char* op : {"set_place", "report", "id", "reset_id", "event", "logging", "info"}) {
    SCOPED_TRACE(op);
    // One request serves the whole list: each operation reads the members it knows, and the others
    // do no harm.
    EXPECT_EQ(answerLine(h, line({{"op", op}, {"place", "de"}, {"note", "n"}})), "{}\n");
  }
  EXPECT_EQ(answerLine(h, line({{"op", "update"}, {"uri", uri}})), "{}\n");
}

TEST_F(ServerOps, AnswersAreEmbeddedAfterTheValidityCheck) {
  bringUp();
  struct Case {
    const char* op;
    const char* service;
    base::Result<std::string> answer;
    std::string want;
  };
  // Each row sets what the engine's service returns and the line that must come of it. An invalid
  // or empty text becomes "bad ... answer", while an engine error keeps its own text. The
  // exception is latest: an unusable version answer gives a plain {}, though an engine error is
  // still reported. Spelling survives, as 1.50 and 12345678901234567890 show, the latter being
  // above the signed 64-bit range. A referrals link that is a number or empty adds no qr member.
  const Case cases[] = {
      {"places", "halvik:place", std::string("{ \"places\" : [ {\"id\":\"de\", \"lat\": 1.50} ] }\n"),
       R"({"places":{"places":[{"id":"de","lat":1.50}]}})"},
      {"places", "halvik:place", std::string(""), R"({"err":"bad places answer"})"},
      {"places", "halvik:place", std::string("{\"a\":"), R"({"err":"bad places answer"})"},
      {"places", "halvik:place", base::New("session closed"), R"({"err":"session closed"})"},
      {"account", "halvik:account", std::string("{\"volume\": 12345678901234567890}"),
       R"({"account":{"volume":12345678901234567890}})"},
      {"account", "halvik:account", std::string("nope"), R"({"err":"bad account answer"})"},
      {"emergency", "halvik:emergency", std::string("[\"halvik://a\", \"halvik://b\"]"),
       R"({"emergency":["halvik://a","halvik://b"]})"},
      {"emergency", "halvik:emergency", std::string("["), R"({"err":"bad emergency answer"})"},
      {"emergency", "halvik:emergency", base::New("emergency used"),
       R"({"err":"emergency used"})"},
      {"claim", "halvik:claim", std::string("{\"ok\": true}"), R"({"claim":{"ok":true}})"},
      {"claim", "halvik:claim", std::string(""), R"({"err":"bad claim answer"})"},
      {"claim", "halvik:claim", std::string("<html>"), R"({"err":"bad claim answer"})"},
      {"referrals", "halvik:referrals", std::string("{\"count\": 2}"),
       R"({"referrals":{"count":2}})"},
      {"referrals", "halvik:referrals", std::string("{\"link\": 5}"), R"({"referrals":{"link":5}})"},
      {"referrals", "halvik:referrals", std::string("{\"link\": \"\"}"),
       R"({"referrals":{"link":""}})"},
      {"referrals", "halvik:referrals", std::string("}"), R"({"err":"bad referrals answer"})"},
      {"latest", "halvik:version", std::string("{\"version\": \"1.2.0\"}"),
       R"({"latest":{"version":"1.2.0"}})"},
      {"latest", "halvik:version", std::string(""), "{}"},
      {"latest", "halvik:version", std::string("1.2.0 beta"), "{}"},
      {"latest", "halvik:version", base::New("stream reset"), R"({"err":"stream reset"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.want);
    // Replaces the answer set by an earlier row for the same service, so the rows do not affect
    // each other.
    engine->setAnswer(c.service, c.answer);
    EXPECT_EQ(answerLine(h, line({{"op", c.op}, {"id", 4}, {"app", "1.0"}})), c.want + "\n");
  }
}

TEST_F(ServerOps, ReferralsWithALinkCarryItsQRBits) {
  bringUp();
  // The link is found whatever the case of its name, yet the embedded referrals object keeps the
  // spelling the engine sent, which is why the last check looks it up by member.
  for (const char* member : {"link", "Link", "LINK"}) {
    SCOPED_TRACE(member);
    engine->setAnswer("halvik:referrals",
                      "{\"" + std::string(member) + "\": \"https://halvik.example/r/ABC\"}");
    auto got = base::ParseJSON(answerLine(h, line({{"op", "referrals"}})));
    if (!got.ok() || !got->contains("qr")) {
      ADD_FAILURE() << (got.ok() ? got->dump() : got.error().text());
      continue;
    }
    const auto& qr = (*got)["qr"];
    const int size = qr["size"].get<int>();
    EXPECT_EQ(size, 29);  // 28 bytes: version 3 at level M
    const std::string bits = qr["bits"].get<std::string>();
    // One character per module: 29 × 29 gives 841.
    EXPECT_EQ(bits.size(), size_t(size) * size);
    EXPECT_EQ(bits.find_first_not_of("01"), std::string::npos);
    EXPECT_EQ((*got)["referrals"][member], "https://halvik.example/r/ABC");
  }
}

// Runs through three stages on one engine: registration not wanted, refused because the device
// list is full, and accepted with a token. Each stage builds on the state the one before it left.
TEST_F(ServerOps, RegisterShowsTheDevicesWhenFullAndReplacesOne) {
  // A version-2 config from an access key, so that registration completes it with a token.
  auto op = token::NewSigningKey();
  ASSERT_TRUE(op.ok());
  core::Config c = v1Config("home");
  c.Operator = base::EncodeBase64URL(op->Public);
  bringUp();

  // Neither asked for nor wanted: nothing is sent.
  EXPECT_EQ(answerLine(h, line({{"op", "register"}, {"uri", c.URI()}})), "{}\n");

  // With this flag set the same request now reaches the engine, where before it was answered with
  // {}.
  engine->wantsRegister = true;
  // The device list travels inside the error itself. The answer must therefore carry both the
  // devices member and err, so that a user can pick the device to replace.
  auto full = std::make_shared<core::DevicesFull>();
  full->Devices = {{"k1", "m30", "windows", 1700000000}, {"k2", "pixel", "android", 5}};
  engine->setAnswer("halvik:register", base::Error(full));
  EXPECT_EQ(answerLine(h, line({{"op", "register"}, {"uri", c.URI()}})),
            R"({"devices":[{"key":"k1","model":"m30","platform":"windows","last":1700000000},)"
            R"({"key":"k2","model":"pixel","platform":"android","last":5}],"err":"devices full"})"
            "\n");

  // The token has to be sealed for the client key already in c, so its public half is derived from
  // c.Key; a token for a fresh key pair would not fit this config.
  auto priv = base::DecodeKey(c.Key);
  ASSERT_TRUE(priv.ok());
  auto clientPub = token::x25519Public(*priv);
  ASSERT_TRUE(clientPub.ok());
  token::Token t;
  t.Serial = 9;
  t.Expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::hours(1);
  t.ServerKey = token::Bytes(32, 0x61);
  t.Endpoints = {{.Addr = "198.51.100.9:443", .Transports = "udp"}};
  auto sealed = token::IssueToken(t, *clientPub, *op);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  engine->setAnswer("halvik:register", base::EncodeBase64URL(*sealed));
  // Names k1 from the list above as the device to give up. The engine now returns a token, and the
  // answer is a new config URI built from c and that token.
  auto got = base::ParseJSON(answerLine(h, line({{"op", "register"}, {"uri", c.URI()}, {"replace", "k1"}})));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->contains("uri")) << got->dump();
  auto next = core::ParseConfig((*got)["uri"].get<std::string>());
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->Serial(), 9u);
  // Guards the lists the engine fills. It is released when the test body ends, before TearDown
  // stops the tunnel.
  std::lock_guard lock(engine->mu);
  ASSERT_EQ(engine->updates.size(), 1u);
  // The config given back to the caller and the one handed to the running engine must be the same.
  EXPECT_EQ(engine->updates[0].URI(), next->URI());
}

// These operations answer {} on success, so their effect is read from what the engine recorded.
TEST_F(ServerOps, PassedOnToTheEngine) {
  bringUp();
  EXPECT_EQ(answerLine(h, line({{"op", "set_place"}, {"place", "fi"}})), "{}\n");
  EXPECT_EQ(answerLine(h, line({{"op", "report"}, {"note", "slow video"}})), "{}\n");
  core::Config other = v1Config("home");
  other.Name = "other";
  other.ServerPub = key(7);
  EXPECT_EQ(answerLine(h, line({{"op", "update"}, {"uri", other.URI()}})), "{}\n");
  // Nothing follows the scheme, so the config is refused; the eight characters compared are the
  // opening {"err":" of the answer. The single entry in updates below shows that it did not reach
  // the engine.
  EXPECT_EQ(answerLine(h, line({{"op", "update"}, {"uri", "halvik://"}})).substr(0, 8),
            "{\"err\":\"");
  std::lock_guard lock(engine->mu);
  EXPECT_EQ(engine->place, "fi");
  EXPECT_EQ(engine->reports, std::vector<std::string>{"slow video"});
  ASSERT_EQ(engine->updates.size(), 1u);
  EXPECT_EQ(engine->updates[0].Name, "other");
}

}  // namespace
}  // namespace halvik::helper
