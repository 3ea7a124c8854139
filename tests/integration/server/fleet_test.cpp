// Two halvik-server processes on one PostgreSQL database: a token issued through one is
// honoured by the other, devices registered through one count on the other, a race for an
// account's last device place between them never has two winners, and a key revoked with the
// operator tool on one's config loses its live session on the other.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "server/named.h"
#include "server/store.h"
#include "server_process.h"
#include "session_client.h"
#include "support/postgres_server.h"
#include "support/race_tasks.h"
#include "token/open.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ask;
using testing::connect;
using testing::serverProcess;

std::string credential(const std::string& sub) {
  return sub + ":" + base::EncodeBase64URL(std::vector<uint8_t>(16, 5));
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Fleet : ::testing::Test {
  static void SetUpTestSuite() { pg = new halvik::testing::postgresServer; }
  static void TearDownTestSuite() {
    delete pg;
    pg = nullptr;
  }
  void SetUp() override {
    db = pg->newDatabase();
    if (db.empty()) GTEST_SKIP() << pg->unavailable();
    a = std::make_unique<serverProcess>("127.0.0.1:9", "", "", testing::fleetSettings{db, nullptr});
    ASSERT_FALSE(a->udp.empty()) << a->log();
    b = std::make_unique<serverProcess>("127.0.0.1:9", "", "", testing::fleetSettings{db, a.get()});
    ASSERT_FALSE(b->udp.empty()) << b->log();
    auto s = store::Open(db);
    ASSERT_TRUE(s.ok()) << s.error().text();
    accounts = std::move(*s);
  }
  void TearDown() override {
    if (a) EXPECT_EQ(a->stop(), 0) << a->log();
    if (b) EXPECT_EQ(b->stop(), 0) << b->log();
  }
  void addAccount(const std::string& name) {
    ASSERT_FALSE(accounts->addSubscription({name, std::vector<uint8_t>(16, 5), unixNow() + 86400, -1, false, false}));
  }

  static halvik::testing::postgresServer* pg;
  std::string db;
  std::unique_ptr<serverProcess> a, b;
  std::unique_ptr<store> accounts;
};
halvik::testing::postgresServer* Fleet::pg = nullptr;

TEST_F(Fleet, ATokenAndADeviceOfOneServerHoldOnTheOther) {
  addAccount("team");
  auto phone = testing::randomKeyPair();
  auto viaA = connect(*a, "tcp", phone);
  ASSERT_TRUE(viaA);
  auto reg = ask(*viaA, "halvik:register", credential("team"));
  ASSERT_FALSE(reg.err) << reg.err.text();
  auto raw = base::DecodeBase64URL(reg.answer.substr(0, reg.answer.find('\n')));
  ASSERT_TRUE(raw.ok()) << reg.answer;
  auto tok = token::Open(*raw, phone.Private, a->op.Public, token::NowSeconds());
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  viaA->Close();
  viaA->waitTasks();

  // The token names the fleet's server key; the other server lets its client in as listed.
  EXPECT_EQ(tok->ServerKey, token::Bytes(b->key.Public.begin(), b->key.Public.end()));
  auto viaB = connect(*b, "udp", phone);
  ASSERT_TRUE(viaB);
  auto acct = json::parse(ask(*viaB, "halvik:account", "").answer, nullptr, false);
  EXPECT_EQ(acct["sub"], "team");
  EXPECT_EQ(acct["devices"], 1);
  viaB->Close();
  viaB->waitTasks();

  // The account's one place is taken: a second device on the other server gets the list.
  auto laptop = testing::randomKeyPair();
  auto other = connect(*b, "tcp", laptop);
  ASSERT_TRUE(other);
  auto full = json::parse(ask(*other, "halvik:register", credential("team")).answer, nullptr, false);
  ASSERT_TRUE(full.contains("devices")) << full.dump();
  ASSERT_EQ(full["devices"].size(), 1u);
  EXPECT_EQ(full["devices"][0]["key"], base::EncodeBase64URL(phone.Public));
  EXPECT_EQ(ask(*other, "halvik:account", "").resetCode(), kResetNotListed);
  other->Close();
  other->waitTasks();
}

TEST_F(Fleet, TheLastDevicePlaceHasOneWinner) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) addAccount("race-" + std::to_string(round));
  auto first = testing::randomKeyPair(), second = testing::randomKeyPair();
  auto viaA = connect(*a, "tcp", first);
  auto viaB = connect(*b, "tcp", second);
  ASSERT_TRUE(viaA && viaB);
  int twoWinners = 0, noWinner = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string body = credential("race-" + std::to_string(round));
    auto ra = std::async(std::launch::async, [&] { return ask(*viaA, "halvik:register", body); });
    auto rb = std::async(std::launch::async, [&] { return ask(*viaB, "halvik:register", body); });
    const auto x = ra.get(), y = rb.get();
    // A token is base64url; a full account answers with its device list.
    const bool wonA = !x.err && !x.answer.empty() && x.answer.front() != '{';
    const bool wonB = !y.err && !y.answer.empty() && y.answer.front() != '{';
    twoWinners += wonA && wonB;
    noWinner += !wonA && !wonB;
    EXPECT_EQ(accounts->devices("race-" + std::to_string(round)).size(), 1u) << "round " << round;
  }
  EXPECT_EQ(twoWinners, 0);
  EXPECT_EQ(noWinner, 0);
  for (auto* s : {viaA.get(), viaB.get()}) {
    s->Close();
    s->waitTasks();
  }
}

// Runs the operator tool with args; its exit status.
int operatorTool(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(HALVIK_SERVER_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, HALVIK_SERVER_BIN, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Fleet, ARevokedKeyLosesItsSessionOnEveryServer) {
  addAccount("team");
  auto phone = testing::randomKeyPair();
  auto viaB = connect(*b, "tcp", phone);
  ASSERT_TRUE(viaB);
  ASSERT_FALSE(ask(*viaB, "halvik:register", credential("team")).err);
  auto bystander = connect(*b, "udp", b->client);  // listed by the config, not revoked
  ASSERT_TRUE(bystander);

  const auto from = base::Now();
  ASSERT_EQ(operatorTool({"revoke", "--config", (a->dir / "server.json").string(), "--client",
                          base::EncodeBase64URL(phone.Public)}),
            0);
  EXPECT_TRUE(viaB->Done().WaitUntil(from + 30s)) << "the session on the other server stays open";
  EXPECT_LT(base::Now() - from, 30s);
  EXPECT_FALSE(bystander->Done().IsSet());
  EXPECT_TRUE(accounts->isRevoked(phone.Public));

  // New sessions of the key are refused on both servers.
  for (serverProcess* srv : {a.get(), b.get()}) {
    session::Config cfg;
    cfg.HandshakeTimeout = 2s;
    auto again = session::ClientMulti(base::Context::Background(), testing::dialsFor(*srv, "tcp"), srv->key.Public,
                                      phone, cfg);
    EXPECT_FALSE(again.ok());
  }
  viaB->waitTasks();
  bystander->Close();
  bystander->waitTasks();
}

}  // namespace
}  // namespace halvik::server
