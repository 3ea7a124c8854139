// Keepers joining paths to a session, the server's answers to joins, and the dial list.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "join_server.h"
#include "support/session_logs.h"
#include "session/errors.h"
#include "session/session.h"
#include "support/poll_until.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::joinDialer;
using testing::joinServer;
using testing::keyPair;
using testing::memConn;

bool waitFor(const std::function<bool()>& cond, base::Duration limit = 3s) {
  return halvik::testing::pollUntil(cond, limit, 2ms);
}

struct keeperRig : testing::sessionLogs {
  explicit keeperRig(Config cfg = {}) {
    keys = keyPair(3);
    s = std::make_shared<Session>(keys.first, true, 1 << 20, recording(std::move(cfg)),
                                  base::Now());  // no send task
    Session::sessionKeys k;
    k.id.fill(0x11);
    k.secret.fill(0x22);
    std::array<uint8_t, 32> priv{};
    priv.fill(5);
    k.local = *crypto::KeyPairFromPrivate(priv);
    k.serverPub = udp.server.Public;
    s->setIdentity(k);
  }
  ~keeperRig() {
    s->closeWithError(base::New("test over"));
    s->waitTasks();
  }
  std::shared_ptr<path> firstPath(const std::string& label) {
    auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);
    firstEnds.push_back(theirs);
    return s->addPath(mine, keys.first, label, false, false);
  }
  joinServer udp{transport::Kind::Datagram};
  joinServer tcp{transport::Kind::Stream};
  std::shared_ptr<const transport::Dialer> udpDialer = std::make_shared<joinDialer>(udp);
  std::shared_ptr<const transport::Dialer> tcpDialer = std::make_shared<joinDialer>(tcp);
  std::pair<crypto::Keys, crypto::Keys> keys;
  std::vector<std::shared_ptr<memConn>> firstEnds;
  std::shared_ptr<Session> s;
};

TEST(Keeper, JoinsWithTheSessionsIdentity) {
  keeperRig r;
  r.s->startKeeper(r.udpDialer, "udp", nullptr);
  ASSERT_TRUE(waitFor([&] { return r.s->NumPaths() == 1; }));
  auto joins = r.udp.answers();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].client.mode, modeJoin);
  EXPECT_EQ(joins[0].client.window, 8u << 20);
  EXPECT_EQ(joins[0].client.id[0], 0x11);
  EXPECT_EQ(joins[0].client.secret[31], 0x22);
  EXPECT_TRUE(joins[0].client.pathKeys);
  EXPECT_EQ(r.s->Stats().Resumes, 1u);
  // An equal dial shares the running keeper.
  r.s->startKeeper(r.udpDialer, "udp", nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.s->NumPaths(), 1);
}

TEST(Keeper, PathKeysFollowTheServersAnswer) {
  struct Case {
    bool shared, grant;
    bool ownKeys;
  } cases[] = {{false, true, true}, {false, false, false}, {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      keeperRig r(Config{.SharedPathKeys = c.shared});
      r.udp.grantKeys = c.grant;
      r.s->startKeeper(r.udpDialer, "udp", nullptr);
      ASSERT_TRUE(waitFor([&] { return r.s->NumPaths() == 1; }));
      EXPECT_EQ(r.udp.answers()[0].client.pathKeys, !c.shared);
      std::shared_ptr<path> p;
      {
        std::lock_guard lk(r.s->lock());
        p = r.s->pathsLocked()[0];
      }
      std::vector<uint8_t> pkt;
      p->keys.Seal(pkt, 9, std::vector<uint8_t>{1});
      crypto::Keys serverSide = c.ownKeys ? r.udp.answers()[0].keys : r.keys.second;
      EXPECT_TRUE(serverSide.Open(pkt).ok()) << c.shared << c.grant;
    }();
  }
}

TEST(Keeper, UnknownSessionClosesTheSession) {
  keeperRig r;
  r.udp.replyMode = modeNew;
  r.s->startKeeper(r.udpDialer, "udp", nullptr);
  ASSERT_TRUE(r.s->Done().WaitUntil(base::Now() + 3s));
  EXPECT_EQ(r.s->Err().text(), "server does not know this session");
}

TEST(Keeper, LostPathIsJoinedAgain) {
  keeperRig r;
  auto first = r.firstPath("udp");
  r.s->startKeeper(r.udpDialer, "udp", first);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.udp.dials.load(), 0);  // watching its path
  r.s->removePath(first, base::New("read: connection reset"));
  ASSERT_TRUE(waitFor([&] { return r.s->NumPaths() == 1 && r.s->Stats().Resumes == 1; }));
  EXPECT_FALSE(r.s->Done().IsSet());
}

TEST(Keeper, DroppedDialRetiresItsPathOnceAnotherExists) {
  keeperRig r;
  auto first = r.firstPath("udp");
  r.s->startKeeper(r.udpDialer, "udp", first);
  // The new list has only the TCP dial: the UDP path must wait for the TCP path to come up.
  r.tcp.failDials = true;
  ASSERT_FALSE(r.s->SetDials({Dial{r.tcpDialer, "tcp"}}));
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(first->gone.IsSet());
  r.tcp.failDials = false;
  r.s->Kick();
  ASSERT_TRUE(waitFor([&] { return first->gone.IsSet(); }, 2s));
  EXPECT_EQ(r.s->NumPaths(), 1);
  auto ev = r.pathEvents();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "udp down: endpoint dropped from the config"), ev.end());
  // Not counted as sickness: both labels are listed.
  EXPECT_EQ(r.s->Stats().Paths.size(), 1u);
}

TEST(Keeper, SetDialsErrors) {
  keeperRig r;
  EXPECT_EQ(r.s->SetDials({}).text(), "SetDials: no dials");
  auto server = newSession(keyPair(1).second, false, 1 << 20, Config{});
  EXPECT_EQ(server->SetDials({Dial{r.udpDialer, "udp"}}).text(), "SetDials: not a client session");
  server->Close();
  server->waitTasks();
}

TEST(Keeper, KickRetriesAtOnce) {
  keeperRig r;
  r.udp.failDials = true;
  r.s->startKeeper(r.udpDialer, "udp", nullptr);
  ASSERT_TRUE(waitFor([&] { return r.udp.dials.load() >= 1; }));
  std::this_thread::sleep_for(30ms);
  int before = r.udp.dials.load();
  r.udp.failDials = false;
  r.s->Kick();  // well before the next retry (at least 600 ms away)
  ASSERT_TRUE(waitFor([&] { return r.s->NumPaths() == 1; }, 400ms));
  EXPECT_EQ(r.udp.dials.load(), before + 1);
  std::lock_guard lk(r.mu);
  EXPECT_NE(std::find(r.logs.begin(), r.logs.end(), "path udp: dial: connection refused"), r.logs.end());
}

// A connection whose peer hangs up as soon as it reads the session's CLOSE, before Close has
// finished its farewell writes.
class hangsUpOnBye final : public memConn {
 public:
  hangsUpOnBye() : memConn(transport::Kind::Stream, 16448) {}
  base::Error WritePacket(std::span<const uint8_t> p) override {
    base::Error err = memConn::WritePacket(p);
    Close();
    std::this_thread::sleep_for(100ms);  // the path is gone while Close still runs
    return err;
  }
};

TEST(Keeper, NoDialStartsOnceTheSessionIsClosing) {
  keeperRig r;
  auto conn = std::make_shared<hangsUpOnBye>();
  auto first = r.s->addPath(conn, r.keys.first, "tcp", true, false);
  ASSERT_TRUE(first);
  r.s->startKeeper(r.tcpDialer, "tcp", first);
  std::this_thread::sleep_for(20ms);
  r.s->Close();
  r.s->waitTasks();
  EXPECT_EQ(r.tcp.dials.load(), 0) << "a keeper dialled while its session closed";
}

}  // namespace
}  // namespace halvik::session
