// The named-request convention over a real session to halvik-server: answers read to the
// server's end, the answer limit, the time-out's local reset whether the timer starts at once or
// after the half-close, and the server's resets passed on.
#include <gtest/gtest.h>

#include <string>

#include "core/named.h"
#include "core/place_answer.h"
#include "named_server.h"
#include "session/reset_error.h"

namespace halvik::core {
namespace {

using namespace std::chrono_literals;

struct NamedExchange : ::testing::Test {
  static void SetUpTestSuite() {
    srv = new testing::namedServer([](server::ServerConfig& c) {
      c.version = std::string(10'000, 'v');
      c.namedDelayMs = {{"emergency", 60'000}};  // never within a test's time-out
    });
    ASSERT_TRUE(srv->srv) << srv->startErr;
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override {
    auto s = srv->connect(srv->listed);
    ASSERT_TRUE(s.ok()) << s.error().text();
    sess.s = *s;
  }
  base::Result<std::string> run(std::string_view service, std::string_view body, const namedRule& rule) {
    auto st = sess.s->OpenStream(std::string(service));
    if (!st) return st.error();
    return exchangeNamed(*st, body, rule);
  }

  static testing::namedServer* srv;
  testing::sessionCloser sess;
};
testing::namedServer* NamedExchange::srv = nullptr;

TEST_F(NamedExchange, ReadsTheAnswerToTheServersEnd) {
  auto place = run(kPlaceService, "nl", kPlaceRule);
  ASSERT_TRUE(place.ok()) << place.error().text();
  auto p = readPlaceAnswer(*place);
  ASSERT_TRUE(p.ok()) << *place;
  EXPECT_EQ(p->Current, "nl");
  EXPECT_EQ(p->Home, "de");

  // The session now has its place; an empty body only asks.
  auto again = run(kPlaceService, "", kAskRule);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *place);

  auto account = run(kAccountService, "", kAccountRule);
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(*account, R"({"listed":true,"sub":""})");
}

TEST_F(NamedExchange, AnswersAreCutAtTheLimitWithoutAnError) {
  struct tc {
    const char* name;
    namedRule rule;
    size_t want;
  };
  for (const tc& c : {tc{"version rule", kVersionRule, 4'096}, tc{"ask rule", kAskRule, 10'000},
                      tc{"one byte", namedRule{5s, 1, false, true}, 1}}) {
    SCOPED_TRACE(c.name);
    auto v = run(kVersionService, "1.0.0", c.rule);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, std::string(c.want, 'v'));
  }
}

TEST_F(NamedExchange, ASilentServerEndsInALocalResetAfterTheTimeOut) {
  struct tc {
    const char* name;
    bool afterHalfClose;
    std::string body;
  };
  for (const tc& c : {tc{"timer from the open", false, ""}, tc{"timer from the half-close", true, ""},
                      tc{"with a body", false, std::string(10'000, 'b')}}) {
    SCOPED_TRACE(c.name);
    const base::Time start = base::Now();
    auto r = run(kEmergencyService, c.body, namedRule{400ms, 4'096, c.afterHalfClose, true});
    const auto took = base::Now() - start;
    ASSERT_FALSE(r.ok());
    const auto* reset = base::As<session::ResetError>(r.error());
    ASSERT_NE(reset, nullptr) << r.error().text();
    EXPECT_EQ(reset->Code, 0u);
    EXPECT_FALSE(reset->Remote);
    EXPECT_EQ(r.error().text(), "stream reset locally (code 0)");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
  }
  // The session is still good for other requests.
  EXPECT_TRUE(run(kVersionService, "", kVersionRule).ok());
}

TEST_F(NamedExchange, ServerResetsAreTheRequestsError) {
  // An unknown service is refused with code 1.
  auto unknown = run("halvik:nothing", "", kAskRule);
  ASSERT_FALSE(unknown.ok());
  auto* r = base::As<session::ResetError>(unknown.error());
  ASSERT_NE(r, nullptr) << unknown.error().text();
  EXPECT_EQ(r->Code, 1u);
  EXPECT_TRUE(r->Remote);

  // A key the server does not list may not ask for its account: code 4, and the session notes it.
  auto other = srv->connect(testing::randomKeyPair());
  ASSERT_TRUE(other.ok()) << other.error().text();
  testing::sessionCloser closer{*other};
  auto st = (*other)->OpenStream(std::string(kAccountService));
  ASSERT_TRUE(st.ok());
  auto account = exchangeNamed(*st, "", kAccountRule);
  ASSERT_FALSE(account.ok());
  r = base::As<session::ResetError>(account.error());
  ASSERT_NE(r, nullptr) << account.error().text();
  EXPECT_EQ(r->Code, 4u);
  EXPECT_TRUE((*other)->TakeNotListed());
}

TEST_F(NamedExchange, AStreamThatFailedBeforeTheWriteEndsWithItsError) {
  for (bool writeErrorEnds : {true, false}) {
    SCOPED_TRACE(writeErrorEnds);
    auto st = sess.s->OpenStream(std::string(kVersionService));
    ASSERT_TRUE(st.ok());
    (*st)->Reset(3);
    auto v = exchangeNamed(*st, "1.0.0", namedRule{5s, 4'096, true, writeErrorEnds});
    ASSERT_FALSE(v.ok());
    auto* r = base::As<session::ResetError>(v.error());
    ASSERT_NE(r, nullptr) << v.error().text();
    EXPECT_EQ(r->Code, 3u);
  }
}

}  // namespace
}  // namespace halvik::core
