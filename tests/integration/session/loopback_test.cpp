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
using testing::testServer;

bool waitFor(const std::function<bool()>& cond, base::Duration limit) {
  auto until = base::Now() + limit;
  while (!cond()) {
    if (base::Now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<const transport::Dialer> udpDial(const testServer& srv, int race = 0) {
  auto d = std::make_shared<transport::UDP>();
  d->Addr = srv.udpAddr();
  d->Race = race;
  return d;
}
std::shared_ptr<const transport::Dialer> tcpDial(const testServer& srv) {
  auto d = std::make_shared<transport::TCP>();
  d->Addr = srv.tcpAddr();
  return d;
}

struct clientRig {
  clientRig(testServer& srv, std::vector<Dial> dials, Config cfg = {}) {
    std::array<uint8_t, 32> priv{};
    base::SecureRandom(priv);
    local = *crypto::KeyPairFromPrivate(priv);
    cfg.NoPadding = true;
    cfg.Logf = [this](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    };
    hello h;
    h.window = 8 << 20;
    auto won = clientHandshake(base::Context::Background(), *dials[0].dialer, srv.keys.Public, local, h,
                               Config{.HandshakeTimeout = 3s});
    EXPECT_TRUE(won.ok()) << won.error().text();
    if (won.ok()) s = startClientSession(std::move(*won), 0, dials, local, srv.keys.Public, cfg);
  }
  ~clientRig() {
    if (!s) return;
    s->Close();
    s->waitTasks();
  }
  bool logged(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  crypto::KeyPair local;
  std::mutex mu;
  std::vector<std::string> logs;
  std::shared_ptr<Session> s;
};

std::vector<uint8_t> echo(Session& s, size_t n) {
  auto st = s.OpenStream("echo");
  if (!st.ok()) return {};
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13);
  std::thread w([&] {
    (*st)->Write(data);
    (*st)->CloseWrite();
  });
  std::vector<uint8_t> back, buf(64 << 10);
  for (;;) {
    auto r = (*st)->Read(buf);
    if (r.n == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  w.join();
  return back == data ? back : std::vector<uint8_t>{};
}

TEST(Loopback, ThreeDialsThreePaths) {
  testServer srv;
  clientRig c(srv, {{udpDial(srv), "udp"}, {tcpDial(srv), "tcp"}, {udpDial(srv, 2), "udp2"}});
  ASSERT_TRUE(c.s);
  ASSERT_TRUE(waitFor([&] { return c.s->NumPaths() == 3; }, 5s)) << c.s->NumPaths();
  auto st = c.s->Stats();
  EXPECT_EQ(st.Resumes, 2u);
  std::vector<std::string> labels;
  for (auto& p : st.Paths) labels.push_back(p.Label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"tcp", "udp", "udp2"}));
  EXPECT_EQ(echo(*c.s, 1 << 20).size(), 1u << 20);
  auto server = srv.only();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->ClientKey(), c.local.Public);
  ASSERT_TRUE(waitFor([&] { return server->NumPaths() == 3; }, 3s)) << server->NumPaths();
}

TEST(Loopback, SeventhPathEvicts) {
  testServer srv;
  std::vector<Dial> dials;
  for (int i = 0; i < 7; ++i) dials.push_back({udpDial(srv), "udp" + std::to_string(i)});
  clientRig c(srv, dials);
  ASSERT_TRUE(c.s);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(c.mu);
    return std::any_of(c.logs.begin(), c.logs.end(), [](const std::string& l) {
      return l.find("): too many paths") != std::string::npos;
    });
  }, 6s));
  EXPECT_LE(c.s->NumPaths(), 6);
  EXPECT_FALSE(c.s->Done().IsSet());
}

TEST(Loopback, CloseReachesTheServer) {
  testServer srv;
  clientRig c(srv, {{tcpDial(srv), "tcp"}});
  ASSERT_TRUE(c.s);
  ASSERT_TRUE(waitFor([&] { return srv.only() && srv.only()->NumPaths() == 1; }, 3s));
  auto server = srv.only();
  c.s->Close();
  ASSERT_TRUE(server->Done().WaitUntil(base::Now() + 3s));
  EXPECT_EQ(server->Err().text(), "closed by peer: bye");
}

TEST(Loopback, UnknownSessionOnJoin) {
  testServer srv;
  clientRig c(srv, {{udpDial(srv), "udp"}, {tcpDial(srv), "tcp"}}, Config{});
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
  clientRig c(*srv, {{tcpDial(*srv), "tcp"}}, Config{.ResumeTimeout = 1s});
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
