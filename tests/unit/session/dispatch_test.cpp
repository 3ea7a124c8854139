// The receive dispatch: duplicates, acknowledgement-only packets, stream data and its errors,
// resets, CLOSE, and the server role's peer streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "support/mem_conn.h"
#include "session/reset_error.h"
#include "session/session.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::keyPair;
using testing::memConn;

wire::Frame streamFrame(uint64_t id, uint64_t off, std::span<const uint8_t> data, bool fin = false) {
  wire::Frame f;
  f.Type = wire::Type::Stream;
  f.StreamID = id;
  f.Offset = off;
  f.Data = data;
  f.FIN = fin;
  return f;
}
wire::Frame simple(wire::Type t, uint64_t id = 0, uint64_t code = 0, std::string text = "") {
  wire::Frame f;
  f.Type = t;
  f.StreamID = id;
  f.Code = code;
  if (t == wire::Type::Open) f.Dest = text;
  if (t == wire::Type::Close) f.Reason = text;
  if (t == wire::Type::Window) f.Offset = code;
  return f;
}
wire::Frame ack(uint64_t lo, uint64_t hi) {
  wire::Frame f;
  f.Type = wire::Type::Ack;
  f.Ranges = {{lo, hi}};
  return f;
}

struct rig {
  explicit rig(bool client, Config cfg = {}) {
    cfg.Logf = [this](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    };
    s = std::make_shared<Session>(keyPair(1).first, client, 1 << 20, cfg, base::Now());  // no send task
    conn = memConn::pipe(transport::Kind::Datagram).first;
    p = newPath(0, conn, "udp", t0);
  }
  ~rig() { s->closeWithError(base::New("test over")); }
  base::Error deliver(uint64_t pn, std::vector<wire::Frame> frames, base::Duration at = 0s) {
    return s->onPacket(*p, pn, 100, frames, t0 + at);
  }
  std::vector<wire::Frame> control() {
    std::lock_guard lk(s->lock());
    return {s->controlLocked().begin(), s->controlLocked().end()};
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  base::Time t0 = base::Now();
  std::mutex mu;
  std::vector<std::string> logs;
  std::shared_ptr<Session> s;
  std::shared_ptr<memConn> conn;
  std::shared_ptr<path> p;
};

std::vector<uint8_t> readN(Stream& s, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span(out).subspan(got));
    if (r.n == 0) break;
    got += r.n;
  }
  out.resize(got);
  return out;
}

TEST(Dispatch, DuplicatesOnlyRefreshThePath) {
  rig r(true);
  ASSERT_FALSE(r.deliver(7, {simple(wire::Type::Ping)}, 1s));
  {
    std::lock_guard lk(r.s->lock());
    ASSERT_TRUE(r.s->rxLocked().pending());
    r.s->rxLocked().ackFrame(r.t0 + 1s);  // the ACK went out
  }
  ASSERT_FALSE(r.deliver(7, {simple(wire::Type::Ping)}, 2s));
  EXPECT_EQ(r.p->times.lastRecv, r.t0 + 2s);
  EXPECT_EQ(r.s->Stats().PacketsRecv, 1u);
  EXPECT_EQ(r.s->Stats().BytesRecv, 100u);
  std::lock_guard lk(r.s->lock());
  EXPECT_FALSE(r.s->rxLocked().pending());  // no acknowledgement for a duplicate
}

TEST(Dispatch, AckElicitingOrNot) {
  struct Case {
    const char* name;
    std::vector<wire::Frame> frames;
    bool eliciting;
  } cases[] = {
      {"ack only", {ack(0, 0)}, false},
      {"two acks", {ack(0, 0), ack(0, 0)}, false},
      {"ping", {simple(wire::Type::Ping)}, true},
      {"ack and ping", {ack(0, 0), simple(wire::Type::Ping)}, true},
      {"window for an unknown stream", {simple(wire::Type::Window, 8, 100)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      rig r(true);
      ASSERT_FALSE(r.deliver(3, c.frames)) << c.name;
      EXPECT_EQ(r.s->Stats().PacketsRecv, 1u) << c.name;
      std::lock_guard lk(r.s->lock());
      EXPECT_EQ(r.s->rxLocked().pending(), c.eliciting) << c.name;
      EXPECT_TRUE(r.s->rxLocked().got().contains(3)) << c.name;
    }();
  }
}

TEST(Dispatch, DataThenCloseReachesTheReader) {
  rig r(true);
  auto s = *r.s->OpenStream("example.com:80");
  std::vector<uint8_t> data = {'h', 'i', '!'};
  auto err = r.deliver(0, {streamFrame(s->ID(), 0, data), simple(wire::Type::Close, 0, 0, "going away")});
  EXPECT_EQ(err.text(), "closed by peer: going away");
  r.s->closeWithError(err);  // what the receive task does with it
  EXPECT_EQ(readN(*s, 3), data);
  auto end = s->Read(std::span<uint8_t>(data));
  EXPECT_EQ(end.err.text(), "closed by peer: going away");
  EXPECT_EQ(r.s->NumStreams(), 0);
}

TEST(Dispatch, EveryBlockedReaderOfAPacketWakes) {
  // Readers are woken after the session lock is released, a few streams at a time; more
  // streams in one packet than that, and several frames per stream, must wake each one.
  rig r(true);
  constexpr size_t kStreams = 6;
  const std::vector<uint8_t> head = {1, 2}, tail = {3, 4, 5};
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<std::vector<uint8_t>> got(kStreams);
  std::vector<std::thread> readers;
  std::atomic<size_t> finished{0};
  for (size_t i = 0; i < kStreams; ++i) streams.push_back(*r.s->OpenStream("example.com:80"));
  for (size_t i = 0; i < kStreams; ++i)
    readers.emplace_back([&, i] {
      got[i] = readN(*streams[i], head.size() + tail.size());
      finished++;
    });
  std::this_thread::sleep_for(20ms);  // the readers wait
  std::vector<wire::Frame> frames;
  for (const auto& st : streams) {
    frames.push_back(streamFrame(st->ID(), 0, head));
    frames.push_back(streamFrame(st->ID(), head.size(), tail));
  }
  ASSERT_FALSE(r.deliver(0, frames));
  auto until = base::Now() + 2s;
  while (finished < kStreams && base::Now() < until) std::this_thread::sleep_for(1ms);
  bool allWoke = finished == kStreams;
  if (!allWoke) r.s->closeWithError(base::New("test: a reader was not woken"));
  for (auto& t : readers) t.join();
  EXPECT_TRUE(allWoke);
  for (size_t i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], (std::vector<uint8_t>{1, 2, 3, 4, 5})) << i;
}

TEST(Dispatch, AHeldRunWakesEachReaderAndTheSenderOnce) {
  // A receive task holds the wake-ups of a run of packets until it flushes them: readers of
  // streams past the ones it can hold are woken at once, the rest and the send task at the
  // flush.
  rig r(true);
  constexpr size_t kStreams = Session::recvWakes::kStreams + 3;
  const std::vector<uint8_t> data = {7, 8, 9};
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<std::atomic<bool>> done(kStreams);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kStreams; ++i) streams.push_back(*r.s->OpenStream("example.com:80"));
  for (size_t i = 0; i < kStreams; ++i)
    readers.emplace_back([&, i] {
      EXPECT_EQ(readN(*streams[i], data.size()), data) << i;
      done[i] = true;
    });
  std::this_thread::sleep_for(20ms);  // the readers wait
  while (r.s->wake().TryTake()) {
  }
  auto waitFor = [&](size_t from, size_t to) {
    auto until = base::Now() + 2s;
    auto all = [&] { return std::all_of(done.begin() + from, done.begin() + to, [](auto& d) { return d.load(); }); };
    while (!all() && base::Now() < until) std::this_thread::sleep_for(1ms);
    return all();
  };
  bool overflowWoke, allWoke, signalledEarly, signalled;
  {
    Session::recvWakes wakes(*r.s);
    for (size_t i = 0; i < kStreams; ++i) {
      std::vector<wire::Frame> frames = {streamFrame(streams[i]->ID(), 0, data)};
      ASSERT_FALSE(r.s->onPacket(*r.p, i, 100, frames, r.t0, wakes));
    }
    overflowWoke = waitFor(Session::recvWakes::kStreams, kStreams);
    signalledEarly = r.s->wake().TryTake();
    wakes.flush();
    allWoke = waitFor(0, kStreams);
    signalled = r.s->wake().TryTake();
  }
  if (!allWoke) r.s->closeWithError(base::New("test: a reader was not woken"));
  for (auto& t : readers) t.join();
  EXPECT_TRUE(overflowWoke);
  EXPECT_FALSE(signalledEarly);
  EXPECT_TRUE(allWoke);
  EXPECT_TRUE(signalled);  // two ack-eliciting packets owe an ACK at once
}

TEST(Dispatch, LaterCloseReplacesTheEarlier) {
  rig r(true);
  auto err = r.deliver(0, {simple(wire::Type::Close, 0, 0, "one"), simple(wire::Type::Close, 0, 0, "two")});
  EXPECT_EQ(err.text(), "closed by peer: two");
}

TEST(Dispatch, StreamErrorsResetOnlyThatStream) {
  struct Case {
    const char* name;
    Config cfg;
    uint64_t off;
    size_t len;
    uint64_t code;
    std::string log;
  } cases[] = {
      {"beyond the window", Config{.StreamWindow = 1000}, 990, 20, 2,
       "stream 0: flow control: offset 1010 beyond window 1000"},
      {"receive buffer full", Config{.RecvBuffer = 100}, 0, 200, 3, "stream 0: receive buffer full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      rig r(true, c.cfg);
      auto s = *r.s->OpenStream("a:1");
      std::vector<uint8_t> data(c.len, 7);
      ASSERT_FALSE(r.deliver(0, {streamFrame(0, c.off, data)})) << c.name;
      auto ctl = r.control();
      ASSERT_EQ(ctl.size(), 2u) << c.name;  // OPEN, then the RESET
      EXPECT_EQ(ctl[1].Type, wire::Type::Reset) << c.name;
      EXPECT_EQ(ctl[1].StreamID, 0u) << c.name;
      EXPECT_EQ(ctl[1].Code, c.code) << c.name;
      EXPECT_EQ(r.logLines(), std::vector<std::string>{c.log}) << c.name;
      EXPECT_FALSE(r.s->Done().IsSet()) << c.name;
      EXPECT_EQ(r.s->NumStreams(), 0) << c.name;
      auto* re = base::As<ResetError>(s->Read(std::span<uint8_t>(data)).err);
      ASSERT_NE(re, nullptr) << c.name;
      EXPECT_EQ(re->Code, c.code) << c.name;
      EXPECT_FALSE(re->Remote) << c.name;
    }();
  }
}

TEST(Dispatch, ClientDropsDataForUnknownStreams) {
  rig r(true);
  std::vector<uint8_t> data(10, 1);
  ASSERT_FALSE(r.deliver(0, {streamFrame(0, 0, data), streamFrame(1, 0, data), simple(wire::Type::Open, 2, 0, "x:1")}));
  EXPECT_EQ(r.s->NumStreams(), 0);
  EXPECT_TRUE(r.control().empty());
  EXPECT_TRUE(r.logLines().empty());
}

TEST(Dispatch, PeerResets) {
  rig r(true);
  auto s = *r.s->OpenStream("a:1");
  ASSERT_FALSE(r.deliver(0, {simple(wire::Type::Reset, 0, 7)}));
  auto* re = base::As<ResetError>(s->Write(std::vector<uint8_t>(3)).err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 7u);
  EXPECT_TRUE(re->Remote);
  EXPECT_EQ(r.s->NumStreams(), 0);
  EXPECT_FALSE(r.s->TakeNotListed());
}

TEST(Dispatch, ResetCodeFourMarksNotListed) {
  struct Case {
    const char* name;
    bool known;
  } cases[] = {{"known stream", true}, {"unknown stream", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      rig r(true);
      if (c.known) (void)r.s->OpenStream("halvik:places");
      ASSERT_FALSE(r.deliver(0, {simple(wire::Type::Reset, 0, 4)})) << c.name;
      EXPECT_TRUE(r.s->TakeNotListed()) << c.name;
      EXPECT_FALSE(r.s->TakeNotListed()) << c.name;
    }();
  }
}

TEST(Dispatch, WindowQueuesAStreamWithDataToSend) {
  rig r(true);
  auto s = *r.s->OpenStream("a:1");
  std::vector<uint8_t> data(100, 1);
  {
    // Peer window of the rig is 1 MiB: fill it exactly so the stream has nothing it may send.
    std::lock_guard lk(r.s->lock());
    r.s->activeLocked().clear();
    s->queued = false;
  }
  ASSERT_FALSE(r.deliver(0, {simple(wire::Type::Window, 0, 10)}));  // lower than the limit
  {
    std::lock_guard lk(r.s->lock());
    EXPECT_TRUE(r.s->activeLocked().empty());
  }
  s->Write(data);
  {
    std::lock_guard lk(r.s->lock());
    ASSERT_EQ(r.s->activeLocked().size(), 1u);
    r.s->activeLocked().clear();
    s->queued = false;
  }
  ASSERT_FALSE(r.deliver(1, {simple(wire::Type::Window, 0, 2 << 20)}));
  std::lock_guard lk(r.s->lock());
  EXPECT_EQ(r.s->activeLocked().size(), 1u);
}

TEST(ServerDispatch, PeerStreamsAreAccepted) {
  rig r(false);
  std::vector<uint8_t> data = {1, 2, 3, 4};
  // Data before the OPEN creates the stream; the OPEN supplies the destination.
  ASSERT_FALSE(r.deliver(0, {streamFrame(4, 0, data)}));
  EXPECT_EQ(r.s->NumStreams(), 1);
  ASSERT_FALSE(r.deliver(1, {simple(wire::Type::Open, 4, 0, "udp:1.2.3.4:53"), simple(wire::Type::Open, 4, 0, "again")}));
  auto s = r.s->Accept();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID(), 4u);
  EXPECT_EQ(s->Dest(), "udp:1.2.3.4:53");
  EXPECT_EQ(readN(*s, 4), data);
  // Odd ids are the server's own: never created for the peer.
  ASSERT_FALSE(r.deliver(2, {simple(wire::Type::Open, 5, 0, "x")}));
  EXPECT_EQ(r.s->NumStreams(), 1);
  // Once a peer stream is gone, its frames do not bring it back.
  ASSERT_FALSE(r.deliver(3, {simple(wire::Type::Reset, 4, 0)}));
  ASSERT_FALSE(r.deliver(4, {streamFrame(4, 4, data)}));
  EXPECT_EQ(r.s->NumStreams(), 0);
  // A reset for a stream never seen marks its number as seen.
  ASSERT_FALSE(r.deliver(5, {simple(wire::Type::Reset, 8, 0), simple(wire::Type::Open, 8, 0, "y")}));
  EXPECT_EQ(r.s->NumStreams(), 0);
}

TEST(ServerDispatch, StreamLimitRefusesWithCodeThree) {
  rig r(false, Config{.MaxStreams = 2});
  ASSERT_FALSE(r.deliver(0, {simple(wire::Type::Open, 0, 0, "a"), simple(wire::Type::Open, 2, 0, "b"),
                             simple(wire::Type::Open, 4, 0, "c")}));
  EXPECT_EQ(r.s->NumStreams(), 2);
  auto ctl = r.control();
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_EQ(ctl[0].Type, wire::Type::Reset);
  EXPECT_EQ(ctl[0].StreamID, 4u);
  EXPECT_EQ(ctl[0].Code, 3u);
  EXPECT_EQ(r.logLines(), std::vector<std::string>{"stream 4 refused: 2 streams open"});
}

TEST(ServerDispatch, FullAcceptQueueRefuses) {
  rig r(false, Config{.MaxStreams = 200});
  std::vector<wire::Frame> opens;
  for (uint64_t i = 0; i < Session::kAcceptQueue + 1; ++i)
    opens.push_back(simple(wire::Type::Open, 2 * i, 0, "d"));
  ASSERT_FALSE(r.deliver(0, opens));
  auto ctl = r.control();
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_EQ(ctl[0].StreamID, 2 * Session::kAcceptQueue);
  EXPECT_EQ(ctl[0].Code, 3u);
  EXPECT_EQ(r.s->NumStreams(), static_cast<int>(Session::kAcceptQueue));
}

TEST(ServerDispatch, ALargerAcceptQueueHoldsTheWholeBurst) {
  constexpr uint64_t kBurst = 3 * Session::kAcceptQueue;
  rig r(false, Config{.MaxStreams = 1000, .AcceptQueue = 1000});
  std::vector<wire::Frame> opens;
  for (uint64_t i = 0; i < kBurst; ++i) opens.push_back(simple(wire::Type::Open, 2 * i, 0, "d"));
  ASSERT_FALSE(r.deliver(0, opens));
  EXPECT_TRUE(r.control().empty()) << "nothing refused";
  EXPECT_EQ(r.s->NumStreams(), static_cast<int>(kBurst));
}

TEST(Dispatch, ClosedSessionIgnoresPackets) {
  rig r(true);
  r.s->closeWithError(base::New("gone"));
  ASSERT_FALSE(r.deliver(0, {simple(wire::Type::Ping)}));
  EXPECT_EQ(r.s->Stats().PacketsRecv, 0u);
  EXPECT_EQ(r.p->times.lastRecv, r.t0);
}

}  // namespace
}  // namespace halvik::session

namespace halvik::session {
namespace {

TEST(Dispatch, OpenStreamRefusesADestinationPastTheLimit) {
  struct {
    size_t len;
    bool opens;
  } cases[] = {{1, true}, {Session::kMaxDest, true}, {Session::kMaxDest + 1, false}, {4000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    rig r(true);
    auto st = r.s->OpenStream(std::string(c.len, 'a'));
    EXPECT_EQ(st.ok(), c.opens);
    EXPECT_EQ(r.control().size(), c.opens ? 1u : 0u);  // a refused stream queues no OPEN
    if (!c.opens)
      EXPECT_EQ(st.error().text(),
                fmt::format("stream destination of {} bytes: at most 255", c.len));
  }
}

}  // namespace
}  // namespace halvik::session
