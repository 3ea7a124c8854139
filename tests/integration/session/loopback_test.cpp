// A client session against an in-process server over loopback UDP and TCP: the first path from
// the race winner, joins over every other dial, echo through streams, path limits, path loss
// and closing.
#include <gtest/gtest.h>

#include <algorithm>

#include "session/client_start.h"
#include "session/errors.h"
#include "test_server.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::clientRig;
using testing::echoes;
using testing::testServer;
using testing::waitFor;

TEST(Loopback, ThreeDialsThreePaths) {
  testServer srv;
  clientRig c(srv, {{srv.udpDialer(), "udp"}, {srv.tcpDialer(), "tcp"}, {srv.udpDialer(2), "udp2"}});
  ASSERT_TRUE(c.s);
  ASSERT_TRUE(waitFor([&] { return c.s->NumPaths() == 3; }, 5s)) << c.s->NumPaths();
  auto st = c.s->Stats();
  EXPECT_EQ(st.Resumes, 2u);
  std::vector<std::string> labels;
  for (auto& p : st.Paths) labels.push_back(p.Label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"tcp", "udp", "udp2"}));
  EXPECT_TRUE(echoes(*c.s, 1 << 20, 10s));
  auto server = srv.only();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->ClientKey(), c.local.Public);
  ASSERT_TRUE(waitFor([&] { return server->NumPaths() == 3; }, 3s)) << server->NumPaths();
}

TEST(Loopback, SeventhPathEvicts) {
  testServer srv;
  std::vector<Dial> dials;
  for (int i = 0; i < 7; ++i) dials.push_back({srv.udpDialer(), "udp" + std::to_string(i)});
  clientRig c(srv, dials);
  ASSERT_TRUE(c.s);
  ASSERT_TRUE(waitFor([&] { return c.logged("): too many paths"); }, 6s));
  EXPECT_LE(c.s->NumPaths(), 6);
  EXPECT_FALSE(c.s->Done().IsSet());
}

TEST(Loopback, CloseReachesTheServer) {
  testServer srv;
  clientRig c(srv, {{srv.tcpDialer(), "tcp"}});
  ASSERT_TRUE(c.s);
  ASSERT_TRUE(waitFor([&] { return srv.only() && srv.only()->NumPaths() == 1; }, 3s));
  auto server = srv.only();
  c.s->Close();
  ASSERT_TRUE(server->Done().WaitUntil(base::Now() + 3s));
  EXPECT_EQ(server->Err().text(), "closed by peer: bye");
}

TEST(Loopback, UnknownSessionOnJoin) {
  testServer srv;
  clientRig c(srv, {{srv.udpDialer(), "udp"}, {srv.tcpDialer(), "tcp"}}, Config{});
  ASSERT_TRUE(c.s);
  // The join over TCP may already have been answered; drop the first path so a join follows.
  srv.forget();
  {
    std::shared_ptr<path> p;
    {
      std::lock_guard lk(c.s->lock());
      for (auto& q : c.s->pathsLocked()) p = q;
    }
    if (p) c.s->removePath(p, base::New("test: path lost"));
  }
  ASSERT_TRUE(c.s->Done().WaitUntil(base::Now() + 5s));
  EXPECT_EQ(c.s->Err().text(), "server does not know this session");
}

TEST(Loopback, NoResumeWithinTheTimeout) {
  auto srv = std::make_unique<testServer>();
  clientRig c(*srv, {{srv->tcpDialer(), "tcp"}}, Config{.ResumeTimeout = 1s});
  ASSERT_TRUE(c.s);
  ASSERT_TRUE(waitFor([&] { return c.s->NumPaths() == 1; }, 3s));
  auto lost = base::Now();
  srv->stop(false);  // the server goes away: the path ends and every join fails
  ASSERT_TRUE(c.s->Done().WaitUntil(base::Now() + 5s));
  EXPECT_EQ(c.s->Err().text(), "could not resume within the resume timeout");
  auto took = base::Now() - lost;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace halvik::session
