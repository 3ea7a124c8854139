// The session race against in-memory servers that stay silent, accept, refuse or fail to dial,
// and against a real TCP listener that never answers.
#include "session/race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "crypto/handshake.h"
#include "support/mem_conn.h"
#include "support/served_ends.h"
#include "support/shared_conn.h"
#include "wire/frame.h"
#include "support/race_tasks.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::memConn;
using testing::servedEnds;

// What one in-memory server does with each dial.
enum class behaviour { silent, accept, refuse, dialError };

struct memServer {
  struct accepted {
    crypto::Keys keys;  // the server's side
    std::shared_ptr<memConn> end;
  };

  memServer(behaviour b, transport::Kind kind, base::Duration answerAfter = 0ms)
      : how(b), kind(kind), delay(answerAfter) {
    std::array<uint8_t, 32> priv{};
    priv.fill(0x31);
    keys = *crypto::KeyPairFromPrivate(priv);
  }

  base::Result<std::unique_ptr<transport::Conn>> dial() {
    {
      std::lock_guard lk(mu);
      dialTimes.push_back(base::Now());
    }
    if (how == behaviour::dialError) return base::New("dial udp nowhere.invalid:1: no such host");
    auto [client, end] = memConn::pipe(kind);
    if (how == behaviour::silent)
      served.keep(end);
    else
      served.keep(end, [this, end = end] { serve(end); });
    return halvik::testing::sharedConn::of(std::move(client));
  }

  void serve(std::shared_ptr<memConn> end) {
    auto first = end->ReadPacket();
    if (!first.ok()) return;
    auto hs = crypto::NewServerHandshake(keys, *first);
    if (!hs.ok()) return;
    auto ch = parseHello(hs->Payload(), false);
    if (!ch.ok() || ch->mode != modeNew) return;  // joins stay unanswered
    std::this_thread::sleep_for(delay);
    hello reply;
    reply.window = 1 << 20;
    reply.mode = how == behaviour::accept ? modeNew : modeJoin;
    auto r = hs->Reply(reply.encode(true));
    if (!r.ok()) return;
    {
      std::lock_guard lk(mu);
      answered.push_back({r->keys, end});
    }
    end->WritePacket(r->Message);
  }

  // The CLOSE frame, if the first packet after the reply on an accepted connection is one.
  std::optional<wire::Frame> closeReceived(const accepted& a, base::Duration wait) {
    a.end->SetDeadline(base::Now() + wait);
    for (;;) {
      auto p = a.end->ReadPacket();
      if (!p.ok()) return std::nullopt;
      auto opened = a.keys.Open(*p);
      if (!opened.ok()) continue;  // a retransmitted handshake message
      std::vector<wire::Frame> frames;
      if (wire::Parse(opened->Payload, frames) || opened->Number != 0) return std::nullopt;
      for (auto& f : frames)
        if (f.Type == wire::Type::Close) return f;
      return std::nullopt;
    }
  }

  std::vector<accepted> accepts() {
    std::lock_guard lk(mu);
    return answered;
  }
  std::vector<base::Time> dials() {
    std::lock_guard lk(mu);
    return dialTimes;
  }

  const behaviour how;
  const transport::Kind kind;
  const base::Duration delay;
  crypto::KeyPair keys;
  std::mutex mu;
  std::vector<accepted> answered;
  std::vector<base::Time> dialTimes;
  servedEnds served;
};

// Dialers share their server: a flow's task may still dial after the race has returned.
struct plainDialer : transport::Dialer {
  explicit plainDialer(std::shared_ptr<memServer> s) : s(std::move(s)) {}
  base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context&) const override {
    return s->dial();
  }
  std::shared_ptr<memServer> s;
};
struct racingDialer : transport::Racer {
  racingDialer(std::shared_ptr<memServer> s, int flows) : s(std::move(s)), flows(flows) {}
  base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context&) const override {
    return s->dial();
  }
  int Flows() const override { return flows; }
  std::shared_ptr<memServer> s;
  int flows;
};

std::shared_ptr<const transport::Dialer> dialerFor(std::shared_ptr<memServer> s, int flows) {
  if (flows > 1) return std::make_shared<racingDialer>(s, flows);
  return std::make_shared<plainDialer>(s);
}

crypto::KeyPair clientKeys() {
  std::array<uint8_t, 32> priv{};
  priv.fill(0x52);
  return *crypto::KeyPairFromPrivate(priv);
}

Config quickConfig(base::Duration handshake) {
  Config c;
  c.HandshakeTimeout = handshake;
  c.NoPadding = true;
  return c;
}

const raceSchedule kQuick{50ms, 150ms, 300ms};

TEST(RaceHandshake, SilentDatagramServerGetsFlowsOnScheduleThenNoReply) {
  auto srvOwner = std::make_shared<memServer>(behaviour::silent, transport::Kind::Datagram);
  memServer& srv = *srvOwner;
  const auto timeout = 800ms;
  hello h;
  h.window = 1 << 20;
  const auto start = base::Now();
  auto r = raceHandshake(base::Context::Background(), dialerFor(srvOwner, 3), srv.keys.Public,
                         clientKeys(), h, quickConfig(timeout), kQuick);
  const auto took = base::Now() - start;
  ASSERT_FALSE(r.ok());
  // A flow started just before the time-out dials once its thread runs, which may be after
  // the race has returned.
  waitRaceTasks();
  auto dials = srv.dials();
  ASSERT_GE(dials.size(), 4u);
  EXPECT_EQ(r.error().text(),
            fmt::format("handshake: no reply on {} flows: context deadline exceeded", dials.size()));
  EXPECT_TRUE(base::Is(r.error(), base::ErrContextDeadline));
  EXPECT_GE(took, timeout);
  EXPECT_LT(took, timeout + 400ms);
  EXPECT_LT(dials[0] - start, 50ms);
  // A dial is recorded once its flow's thread runs, some time after the race's timer started
  // it: one late flow makes the gap after it look short. Each timer is armed when the previous
  // one fires and never fires early, so the schedule's minimum holds from the start on; a gap
  // can exceed its maximum by the two flows' start-up delays.
  const auto slack = 150ms;
  base::Duration earliest{0};
  for (size_t i = 1; i < dials.size(); ++i) {
    const auto base = i < 3 ? kQuick.spacing : kQuick.replace;
    earliest += base * 6 / 10;
    EXPECT_GE(dials[i] - start, earliest - 1ms) << "flow " << i;
    EXPECT_LE(dials[i] - dials[i - 1], base * 14 / 10 + slack) << "flow " << i;
  }
}

TEST(RaceHandshake, DialErrorEndsTheRaceAtOnce) {
  auto srvOwner = std::make_shared<memServer>(behaviour::dialError, transport::Kind::Datagram);
  memServer& srv = *srvOwner;
  hello h;
  h.window = 1 << 20;
  // Flows far apart, so that a loaded machine's slow thread start cannot bring the next flow
  // before the first one's error: the race answers long before the second flow would start.
  const raceSchedule spaced{2s, 2s, 300ms};
  const auto start = base::Now();
  auto r = raceHandshake(base::Context::Background(), dialerFor(srvOwner, 3), srv.keys.Public,
                         clientKeys(), h, quickConfig(5s), spaced);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial udp nowhere.invalid:1: no such host");
  EXPECT_LT(base::Now() - start, spaced.spacing / 2);
  EXPECT_EQ(srv.dials().size(), 1u);
}

TEST(RaceHandshake, AcceptingDatagramServerWinsOnTheFirstFlow) {
  auto srvOwner = std::make_shared<memServer>(behaviour::accept, transport::Kind::Datagram);
  memServer& srv = *srvOwner;
  hello h;
  h.window = 1 << 20;
  auto r = raceHandshake(base::Context::Background(), dialerFor(srvOwner, 3), srv.keys.Public,
                         clientKeys(), h, quickConfig(2s), kQuick);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->server.mode, modeNew);
  EXPECT_EQ(r->server.window, 1u << 20);
  ASSERT_EQ(srv.accepts().size(), 1u);
  r->conn->Close();
}

// The loser answers after the winner: it must hear CLOSE "unused" whether it is a stream
// transport waiting out its deadline or a datagram race still in its grace.
TEST(ClientMulti, LaterAcceptingTransportIsToldUnused) {
  struct loserCase {
    const char* name;
    transport::Kind kind;
    int flows;
  };
  for (const loserCase& tc : {loserCase{"stream", transport::Kind::Stream, 1},
                              loserCase{"datagram race", transport::Kind::Datagram, 3}}) {
    SCOPED_TRACE(tc.name);
    auto firstOwner = std::make_shared<memServer>(behaviour::accept, transport::Kind::Stream);
    memServer& first = *firstOwner;
    auto laterOwner = std::make_shared<memServer>(behaviour::accept, tc.kind, 150ms);
    memServer& later = *laterOwner;
    std::vector<Dial> dials{{dialerFor(laterOwner, tc.flows), "later"}, {dialerFor(firstOwner, 1), "first"}};
    std::vector<std::string> ups;
    std::mutex upsMu;
    Config cfg = quickConfig(700ms);
    cfg.OnPath = [&](const std::string& label, bool up, const base::Error&) {
      std::lock_guard lk(upsMu);
      if (up) ups.push_back(label);
    };
    auto s = ClientMulti(base::Context::Background(), dials, first.keys.Public, clientKeys(), cfg,
                         kQuick);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ((*s)->NumPaths(), 1);
    for (int i = 0; i < 100 && later.accepts().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto lost = later.accepts();
    ASSERT_EQ(lost.size(), 1u);
    auto bye = later.closeReceived(lost[0], 1s);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->Code, 0u);
    EXPECT_EQ(bye->Reason, "unused");
    ASSERT_EQ(first.accepts().size(), 1u);
    EXPECT_FALSE(first.closeReceived(first.accepts()[0], 50ms).has_value());
    {
      std::lock_guard lk(upsMu);
      ASSERT_FALSE(ups.empty());
      EXPECT_EQ(ups[0], "first");
    }
    (*s)->Close();
    (*s)->waitTasks();
  }
}

TEST(ClientMulti, Failures) {
  base::Listener deaf = *base::ListenTCP("127.0.0.1:0");  // accepts in the kernel, never answers
  struct failCase {
    const char* name;
    std::vector<behaviour> servers;  // one dial each: "d0", "d1", ...
    bool realSilentTCP;
    std::vector<std::string> lines;  // any order
    base::Error is;
  };
  const std::vector<failCase> cases{
      {"no dials", {}, false, {"no transports"}, errNoTransports},
      {"refused", {behaviour::refuse}, false, {"d0: server refused a new session"}, errRefusedNewSession},
      {"dial error and refused", {behaviour::dialError, behaviour::refuse}, false,
       {"d0: dial udp nowhere.invalid:1: no such host", "d1: server refused a new session"}, {}},
      {"silent tcp", {}, true, {"tcp: i/o timeout"}, base::ErrDeadlineExceeded},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    [&] {
      std::vector<std::shared_ptr<memServer>> servers;
      std::vector<Dial> dials;
      for (auto b : tc.servers) {
        servers.push_back(std::make_shared<memServer>(b, transport::Kind::Datagram));
        dials.push_back({dialerFor(servers.back(), b == behaviour::dialError ? 3 : 1),
                         "d" + std::to_string(dials.size())});
      }
      if (tc.realSilentTCP) {
        auto tcp = std::make_shared<transport::TCP>();
        tcp->Addr = deaf.Addr();
        dials.push_back({tcp, "tcp"});
      }
      const crypto::Key serverPub = servers.empty() ? clientKeys().Public : servers[0]->keys.Public;
      const auto start = base::Now();
      auto s = ClientMulti(base::Context::Background(), dials, serverPub, clientKeys(),
                           quickConfig(400ms), kQuick);
      ASSERT_FALSE(s.ok());
      std::vector<std::string> got;
      std::string text = s.error().text();
      for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        got.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      std::sort(got.begin(), got.end());
      auto want = tc.lines;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      if (tc.is) {
        EXPECT_TRUE(base::Is(s.error(), tc.is));
      }
      if (tc.realSilentTCP) {
        EXPECT_GE(base::Now() - start, 400ms);
      }
    }();
  }
}

TEST(ClientMulti, ACallerThatGivesUpIsAnsweredAtOnceAndALateWinnerIsToldUnused) {
  auto lateOwner = std::make_shared<memServer>(behaviour::accept, transport::Kind::Stream, 400ms);
  std::vector<Dial> dials{{dialerFor(lateOwner, 1), "late"}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  const auto start = base::Now();
  auto s = ClientMulti(ctx, dials, lateOwner->keys.Public, clientKeys(), quickConfig(3s), kQuick);
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().text();
  EXPECT_LT(base::Now() - start, 300ms) << "waited for the handshake it gave up on";
  // The handshake was not cut: it completed, and the session it made is declined.
  for (int i = 0; i < 100 && lateOwner->accepts().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto accepted = lateOwner->accepts();
  ASSERT_EQ(accepted.size(), 1u);
  auto bye = lateOwner->closeReceived(accepted[0], 1s);
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->Reason, "unused");
  waitRaceTasks();
}

// A dialer whose dials wait for a gate and then fail, and whose end takes a while and is
// recorded.
struct gatedDialer : transport::Dialer {
  gatedDialer(std::shared_ptr<base::Event> gate, std::shared_ptr<std::atomic<bool>> gone)
      : gate(std::move(gate)), gone(std::move(gone)) {}
  ~gatedDialer() override {
    std::this_thread::sleep_for(100ms);
    gone->store(true);
  }
  base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context&) const override {
    gate->Wait();
    return base::New("dial gated: refused");
  }
  std::shared_ptr<base::Event> gate;
  std::shared_ptr<std::atomic<bool>> gone;
};

// What a race task holds is released before waitRaceTasks returns, so that nothing of it runs
// on once the process goes on to exit.
TEST(ClientMulti, WaitingForRaceTasksWaitsForWhatTheyHold) {
  auto gate = std::make_shared<base::Event>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    std::vector<Dial> dials{{std::make_shared<gatedDialer>(gate, gone), "gated"}};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();  // answered at once; the dial goes on in its task, which holds the last reference
    auto s = ClientMulti(ctx, dials, clientKeys().Public, clientKeys(), quickConfig(3s), kQuick);
    ASSERT_FALSE(s.ok());
  }
  EXPECT_FALSE(gone->load());
  gate->Set();
  waitRaceTasks();
  EXPECT_TRUE(gone->load()) << "a race task's dialer outlived waitRaceTasks";
}

}  // namespace
}  // namespace halvik::session
