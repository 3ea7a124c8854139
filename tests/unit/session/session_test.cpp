// The session object: defaults, opening streams, closing, and adding and removing paths.
#include "session/session.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/session_logs.h"
#include "support/mem_conn.h"
#include "session/errors.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::keyPair;
using testing::memConn;

TEST(Config, Defaults) {
  Config d = Config{}.withDefaults();
  EXPECT_EQ(d.StreamWindow, 8u << 20);
  EXPECT_EQ(d.SessionBuffer, 16 << 20);
  EXPECT_EQ(d.RecvBuffer, 64 << 20);
  EXPECT_EQ(d.MaxStreams, 1024);
  EXPECT_EQ(d.AcceptQueue, 128);
  EXPECT_EQ(d.KeepAlive, 15s);
  EXPECT_EQ(d.IdleTimeout, 60s);
  EXPECT_EQ(d.HandshakeTimeout, 15s);
  EXPECT_EQ(d.ResumeTimeout, 300s);
  EXPECT_FALSE(d.SharedPathKeys);
  EXPECT_FALSE(d.NoPadding);
  Config set{.StreamWindow = 1000, .MaxStreams = 5, .KeepAlive = 2s, .NoPadding = true};
  Config k = set.withDefaults();
  EXPECT_EQ(k.StreamWindow, 1000u);
  EXPECT_EQ(k.MaxStreams, 5);
  EXPECT_EQ(k.KeepAlive, 2s);
  EXPECT_TRUE(k.NoPadding);
  EXPECT_EQ(k.IdleTimeout, 60s);
}

struct sessionRig : testing::sessionLogs {
  explicit sessionRig(bool client = true, Config cfg = {}) {
    keys = keyPair(9);
    s = std::make_shared<Session>(keys.first, client, 1 << 20, recording(std::move(cfg)),
                                  base::Now());  // no send task
  }
  ~sessionRig() {
    s->closeWithError(base::New("test over"));
    s->waitTasks();
  }
  std::shared_ptr<path> add(const std::string& label, transport::Kind kind = transport::Kind::Datagram,
                            bool joined = false) {
    auto [mine, theirs] = memConn::pipe(kind);
    ends.push_back(theirs);
    conns.push_back(mine);
    return s->addPath(mine, keys.first, label, false, joined);
  }
  std::pair<crypto::Keys, crypto::Keys> keys;
  std::vector<std::shared_ptr<memConn>> conns, ends;
  std::shared_ptr<Session> s;
};

TEST(Session, OpenStreamNumbersAndQueuesOpen) {
  struct Case {
    bool client;
    uint64_t first, second;
  } cases[] = {{true, 0, 2}, {false, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      sessionRig r(c.client);
      auto a = *r.s->OpenStream("example.com:443");
      auto b = *r.s->OpenStream("udp:1.1.1.1:53");
      EXPECT_EQ(a->ID(), c.first);
      EXPECT_EQ(b->ID(), c.second);
      EXPECT_EQ(a->String(), "stream " + std::to_string(c.first) + " → example.com:443");
      EXPECT_EQ(r.s->NumStreams(), 2);
      std::lock_guard lk(r.s->lock());
      auto& ctl = r.s->controlLocked();
      ASSERT_EQ(ctl.size(), 2u);
      EXPECT_EQ(ctl[0].Type, wire::Type::Open);
      EXPECT_EQ(ctl[0].StreamID, c.first);
      EXPECT_EQ(ctl[0].Priority, 0);
      EXPECT_EQ(ctl[0].Dest, "example.com:443");
    }();
  }
}

TEST(Session, CloseSendsByeOnEveryPath) {
  sessionRig r;
  r.add("udp");
  r.add("tcp", transport::Kind::Stream);
  auto st = *r.s->OpenStream("a:1");
  std::vector<uint8_t> data = {9, 8, 7};
  ASSERT_FALSE(r.s->onPacket(*r.s->pathsLocked()[0], 0, 50, std::vector<wire::Frame>{[&] {
    wire::Frame f;
    f.Type = wire::Type::Stream;
    f.Data = data;
    return f;
  }()}, base::Now()));
  EXPECT_FALSE(r.s->Close());
  EXPECT_EQ(r.s->Err().text(), "session closed");
  EXPECT_TRUE(base::Is(r.s->Err(), errSessionClosed));
  std::vector<uint64_t> numbers;
  for (auto& c : r.conns) {
    auto w = c->written();
    ASSERT_EQ(w.size(), 1u);
    auto opened = r.keys.second.Open(w[0]);
    ASSERT_TRUE(opened.ok());
    std::vector<wire::Frame> frames;
    ASSERT_FALSE(wire::Parse(opened->Payload, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Type, wire::Type::Close);
    EXPECT_EQ(frames[0].Code, 0u);
    EXPECT_EQ(frames[0].Reason, "bye");
    numbers.push_back(opened->Number);
    EXPECT_TRUE(c->closed());
  }
  EXPECT_EQ(numbers, (std::vector<uint64_t>{0, 1}));
  // Closing again sends nothing more; the closed session refuses new streams.
  r.s->Close();
  for (auto& c : r.conns) EXPECT_EQ(c->written().size(), 1u);
  EXPECT_EQ(r.s->NumStreams(), 0);
  EXPECT_EQ(r.s->NumPaths(), 0);
  EXPECT_EQ(r.s->OpenStream("b:2").error().text(), "session closed");
  // Data that arrived stays readable, then the close reason.
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(st->Read(buf).n, 3u);
  EXPECT_EQ(st->Read(buf).err.text(), "session closed");
  auto ev = r.pathEvents();
  EXPECT_EQ(ev, (std::vector<std::string>{"udp up", "tcp up", "udp down: session closed", "tcp down: session closed"}));
}

TEST(Session, SeventhPathEvictsTheQuietest) {
  sessionRig r;
  std::vector<std::shared_ptr<path>> ps;
  for (int i = 0; i < 6; ++i) ps.push_back(r.add("p" + std::to_string(i)));
  {
    std::lock_guard lk(r.s->lock());
    base::Time t = base::Now();
    for (int i = 0; i < 6; ++i) ps[i]->times.lastRecv = t + std::chrono::seconds(i == 3 ? 0 : 10 + i);
    // Adding the fifth already made every earlier path owe a probe; the others one of their own.
    for (auto& p : ps) EXPECT_GE(p->probes, 1);
  }
  auto seventh = r.add("p6");
  ASSERT_NE(seventh, nullptr);
  EXPECT_EQ(r.s->NumPaths(), 6);
  EXPECT_TRUE(ps[3]->removed);
  EXPECT_TRUE(ps[3]->gone.IsSet());
  auto logs = r.logLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "path 3 down (p3): too many paths"), logs.end());
  EXPECT_EQ(logs.back(), "path 6 up: p6");
}

TEST(Session, FifthPathMakesEveryPathProbe) {
  sessionRig r(false);  // server paths get no probe of their own
  std::vector<std::shared_ptr<path>> ps;
  for (int i = 0; i < 4; ++i) ps.push_back(r.add("p"));
  {
    std::lock_guard lk(r.s->lock());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ps[i]->probes, 0) << i;
  }
  r.add("p");
  std::lock_guard lk(r.s->lock());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ps[i]->probes, 1) << i;
}

TEST(Session, JoinedPathsCountAsResumesAndKick) {
  sessionRig r;
  r.add("udp");
  r.add("tcp", transport::Kind::Stream, true);
  r.add("udp", transport::Kind::Datagram, true);
  EXPECT_EQ(r.s->Stats().Resumes, 2u);
  EXPECT_EQ(r.s->Stats().Paths.size(), 3u);
}

TEST(Session, YoungDeathsHideALabelFromStats) {
  sessionRig r;
  r.add("keep");
  for (int i = 0; i < 2; ++i) {
    auto p = r.add("flaky");
    r.s->removePath(p, base::New("reset by peer"));
  }
  auto p = r.add("flaky");
  auto st = r.s->Stats();
  ASSERT_EQ(st.Paths.size(), 1u);
  EXPECT_EQ(st.Paths[0].Label, "keep");
  // Dropped endpoints do not count; once a path of the label has lived 12 s it is listed again.
  {
    std::lock_guard lk(r.s->lock());
    p->times.joined -= 12s;
  }
  st = r.s->Stats();
  EXPECT_EQ(st.Paths.size(), 2u);
}

TEST(Session, DroppedEndpointIsNotSickness) {
  sessionRig r;
  r.add("keep");
  for (int i = 0; i < 3; ++i) r.s->removePath(r.add("gone"), errEndpointDropped);
  r.add("gone");
  EXPECT_EQ(r.s->Stats().Paths.size(), 2u);
}

TEST(Session, AddPathToClosedSessionClosesTheConnection) {
  sessionRig r;
  r.s->closeWithError(base::New("over"));
  auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);
  EXPECT_EQ(r.s->addPath(mine, r.keys.first, "udp", true, false), nullptr);
  EXPECT_TRUE(mine->closed());
}

TEST(Session, LastPathGoneDetaches) {
  sessionRig r;
  auto p = r.add("udp");
  EXPECT_FALSE(r.s->Done().IsSet());
  r.s->removePath(p, base::New("broken"));
  r.s->removePath(p, base::New("again"));  // once only
  EXPECT_EQ(r.s->NumPaths(), 0);
  EXPECT_TRUE(r.conns[0]->closed());
  auto ev = r.pathEvents();
  EXPECT_EQ(ev, (std::vector<std::string>{"udp up", "udp down: broken"}));
}

TEST(Session, ServerExpiresWithoutPaths) {
  struct Case {
    const char* name;
    bool rejoin;
  } cases[] = {{"nobody comes back", false}, {"a path joins in time", true}};
  for (const auto& c : cases) {
    sessionRig r(false, Config{.ResumeTimeout = 250ms});  // room for a stalled rejoin
    auto p = r.add("udp");
    r.s->removePath(p, base::New("reset"));
    if (c.rejoin) r.add("udp", transport::Kind::Datagram, true);
    bool closed = r.s->Done().WaitUntil(base::Now() + 750ms);
    EXPECT_EQ(closed, !c.rejoin) << c.name;
    if (closed) EXPECT_EQ(r.s->Err().text(), "could not resume within the resume timeout") << c.name;
  }
}

TEST(Session, StatsSumTheListedPaths) {
  sessionRig r;
  auto a = r.add("udp");
  auto b = r.add("tcp", transport::Kind::Stream);
  {
    std::lock_guard lk(r.s->lock());
    a->rtt.smoothed = 80ms;
    b->rtt.smoothed = 30ms;
    a->loss.inFlight = 1000;
  }
  auto st = r.s->Stats();
  ASSERT_EQ(st.Paths.size(), 2u);
  EXPECT_EQ(st.SmoothedRTT, 30ms);
  EXPECT_EQ(st.Window, a->cc->window() + b->cc->window());
  EXPECT_GT(st.Window, 0);
  EXPECT_DOUBLE_EQ(st.PacingRate, a->cc->pacingRate() + b->cc->pacingRate());
  EXPECT_EQ(st.Paths[0].ID, 0);
  EXPECT_EQ(st.Paths[0].InFlight, 1000);
  EXPECT_EQ(st.Paths[1].Label, "tcp");
}

}  // namespace
}  // namespace halvik::session
