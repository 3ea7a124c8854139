// The receive and write tasks of a path: what they do with stray, tampered and repeated
// packets, failed connections, and packets in flight when a path goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/event.h"
#include "chunk_copy.h"
#include "support/mem_conn.h"
#include "support/poll_until.h"
#include "send_rig.h"
#include "session/errors.h"
#include "session/session.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::copyInto;
using testing::keyPair;
using testing::memConn;

bool waitFor(const std::function<bool()>& cond, base::Duration limit = 2s) {
  return halvik::testing::pollUntil(cond, limit, 1ms);
}

struct pathRig {
  explicit pathRig(bool client = true) {
    Config cfg;
    cfg.OnPath = [this](const std::string& label, bool up, const base::Error& err) {
      std::lock_guard lk(mu);
      if (!up) downs.push_back(label + ": " + err.text());
    };
    keys = keyPair(40);
    s = std::make_shared<Session>(keys.first, client, 1 << 20, cfg, base::Now());  // no send task
  }
  ~pathRig() {
    s->closeWithError(base::New("test over"));
    s->waitTasks();
  }
  // A packet from the peer, sealed with the peer's side of the keys.
  std::vector<uint8_t> packet(uint64_t pn, std::vector<wire::Frame> frames) {
    std::vector<uint8_t> payload, out;
    for (auto& f : frames) wire::Append(payload, f);
    keys.second.Seal(out, pn, payload);
    return out;
  }
  std::vector<std::string> downList() {
    std::lock_guard lk(mu);
    return downs;
  }
  std::pair<crypto::Keys, crypto::Keys> keys;
  std::mutex mu;
  std::vector<std::string> downs;
  std::shared_ptr<Session> s;
};

wire::Frame ping() { return wire::Frame{.Type = wire::Type::Ping}; }

TEST(PathTasks, TamperedPacket) {
  struct Case {
    const char* name;
    transport::Kind kind;
    bool pathStays;
  } cases[] = {{"datagram drops it", transport::Kind::Datagram, true},
               {"stream loses the path", transport::Kind::Stream, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      pathRig r;
      auto [mine, theirs] = memConn::pipe(c.kind);
      auto p = r.s->addPath(mine, r.keys.first, "x", true, false);
      auto bad = r.packet(0, {ping()});
      bad[10] ^= 1;
      mine->inject(bad);
      mine->inject(r.packet(1, {ping()}));
      if (c.pathStays) {
        ASSERT_TRUE(waitFor([&] { return r.s->Stats().PacketsRecv == 1; })) << c.name;
        EXPECT_EQ(r.s->NumPaths(), 1) << c.name;
      } else {
        ASSERT_TRUE(waitFor([&] { return p->gone.IsSet(); })) << c.name;
        EXPECT_EQ(r.downList(), std::vector<std::string>{"x: packet authentication failed"}) << c.name;
        EXPECT_EQ(r.s->Stats().PacketsRecv, 0u) << c.name;
      }
      EXPECT_FALSE(r.s->Done().IsSet()) << c.name;
    }();
  }
}

TEST(PathTasks, StreamEndMeansSessionClosedForThePathOnly) {
  pathRig r;
  auto [mine, theirs] = memConn::pipe(transport::Kind::Stream);
  auto p = r.s->addPath(mine, r.keys.first, "tcp", true, false);
  theirs->Close();  // the peer's end: this side reads end of stream
  ASSERT_TRUE(waitFor([&] { return p->gone.IsSet(); }));
  EXPECT_EQ(r.downList(), std::vector<std::string>{"tcp: session closed"});
  EXPECT_FALSE(r.s->Done().IsSet());
}

TEST(PathTasks, UnparsablePayloadClosesTheSession) {
  pathRig r;
  auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);
  r.s->addPath(mine, r.keys.first, "udp", true, false);
  std::vector<uint8_t> out;
  std::vector<uint8_t> junk = {0x09, 0x01};
  r.keys.second.Seal(out, 0, junk);
  mine->inject(out);
  ASSERT_TRUE(r.s->Done().WaitUntil(base::Now() + 2s));
  EXPECT_EQ(r.s->Err().text(), "malformed frame: unknown type 0x9");
}

TEST(PathTasks, PeerCloseEndsTheSession) {
  pathRig r;
  auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);
  r.s->addPath(mine, r.keys.first, "udp", true, false);
  wire::Frame bye{.Type = wire::Type::Close};
  bye.Reason = "unused";
  mine->inject(r.packet(0, {bye}));
  ASSERT_TRUE(r.s->Done().WaitUntil(base::Now() + 2s));
  EXPECT_EQ(r.s->Err().text(), "closed by peer: unused");
}

class failingConn : public memConn {
 public:
  explicit failingConn(transport::Kind kind) : memConn(kind, 1350) {}
  base::Error WritePacket(std::span<const uint8_t>) override { return base::New("write: network is unreachable"); }
};

outPacket sealedPacket(uint8_t fill, size_t size) { return outPacket{fill, std::vector<uint8_t>(size, fill), true}; }

TEST(PathTasks, WriteErrorRemovesThePathAndDropsTheRest) {
  // A datagram path is written by the send task itself, a stream path by its write task.
  for (auto kind : {transport::Kind::Datagram, transport::Kind::Stream}) {
    SCOPED_TRACE(transport::KindText(kind));
    pathRig r;
    auto conn = std::make_shared<failingConn>(kind);
    auto p = r.s->addPath(conn, r.keys.first, "udp", false, false);
    for (uint8_t i = 0; i < 3; ++i) p->writer.out.TryPush(sealedPacket(i, 30));
    r.s->flushOut(p);
    EXPECT_TRUE(waitFor([&] { return p->gone.IsSet() && p->writer.out.Size() == 0; }));
    EXPECT_TRUE(p->writer.out.Closed());
    EXPECT_EQ(r.downList(), std::vector<std::string>{"udp: write: network is unreachable"});
  }
}

// Records the thread of every write.
class threadConn : public memConn {
 public:
  explicit threadConn(transport::Kind kind) : memConn(kind, 1350) {}
  base::Error WritePacket(std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      writers_.push_back(std::this_thread::get_id());
    }
    return memConn::WritePacket(p);
  }
  std::vector<std::thread::id> writers() {
    std::lock_guard lk(mu_);
    return writers_;
  }

 private:
  std::mutex mu_;
  std::vector<std::thread::id> writers_;
};

// Holds its first write until released, so that a second flush finds the path being written.
class heldConn : public threadConn {
 public:
  heldConn() : threadConn(transport::Kind::Datagram) {}
  base::Error WritePacket(std::span<const uint8_t> p) override {
    if (!first_.exchange(true)) {
      entered.Set();
      release.Wait();
    }
    return threadConn::WritePacket(p);
  }
  base::Event entered, release;

 private:
  std::atomic<bool> first_{false};
};

TEST(PathTasks, QueuedPacketsLeaveInOrderFromOneWriter) {
  struct Case {
    const char* name;
    transport::Kind kind;
    bool bySendTask;
  } cases[] = {
      {"datagram path: the send task writes", transport::Kind::Datagram, true},
      {"stream path: the write task writes", transport::Kind::Stream, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      pathRig r;
      auto conn = std::make_shared<threadConn>(c.kind);
      auto p = r.s->addPath(conn, r.keys.first, "x", false, false);
      for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(p->writer.out.TryPush(sealedPacket(i, 20)));
      r.s->flushOut(p);
      if (c.bySendTask) EXPECT_EQ(conn->written().size(), 5u) << c.name << ": written before flushOut returns";
      ASSERT_TRUE(waitFor([&] { return conn->written().size() == 5; })) << c.name;
      auto written = conn->written();
      for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(written[i][0], i) << c.name;
      auto writers = conn->writers();
      bool allHere = std::all_of(writers.begin(), writers.end(),
                                 [](auto id) { return id == std::this_thread::get_id(); });
      bool noneHere = std::none_of(writers.begin(), writers.end(),
                                   [](auto id) { return id == std::this_thread::get_id(); });
      EXPECT_TRUE(c.bySendTask ? allHere : noneHere) << c.name;
      EXPECT_EQ(p->writer.out.Size(), 0u) << c.name;
    }();
  }
}

// A flush that finds another task writing the path leaves its packets to that task, which
// writes them after its own, in order; no packet is stranded in the queue.
TEST(PathTasks, FlushDuringAWriteIsTakenByTheWriter) {
  pathRig r;
  auto conn = std::make_shared<heldConn>();
  auto p = r.s->addPath(conn, r.keys.first, "udp", false, false);
  ASSERT_TRUE(p->writer.out.TryPush(sealedPacket(0, 20)));
  std::thread::id writerID;
  std::thread writer([&] {
    writerID = std::this_thread::get_id();
    r.s->flushOut(p);
  });
  conn->entered.Wait();
  for (uint8_t i = 1; i < 5; ++i) ASSERT_TRUE(p->writer.out.TryPush(sealedPacket(i, 20)));
  r.s->flushOut(p);  // returns at once: the writer holds the path
  EXPECT_TRUE(conn->written().empty());
  conn->release.Set();
  writer.join();
  auto written = conn->written();
  ASSERT_EQ(written.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(written[i][0], i);
  for (auto id : conn->writers()) EXPECT_EQ(id, writerID);
  EXPECT_EQ(p->writer.out.Size(), 0u);
  EXPECT_EQ(p->writer.flushers.load(), 0);
}

// Many tasks flushing at once: every packet leaves exactly once, in queue order.
TEST(PathTasks, ConcurrentFlushesWriteEachPacketOnce) {
  pathRig r;
  auto conn = std::make_shared<threadConn>(transport::Kind::Datagram);
  auto p = r.s->addPath(conn, r.keys.first, "udp", false, false);
  constexpr int kPackets = 2000;
  std::mutex pushMu;
  int next = 0;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&] {
      for (;;) {
        {
          std::lock_guard lk(pushMu);  // pushes in order of the numbers they carry
          if (next == kPackets) return;
          outPacket pkt = sealedPacket(0, 8);
          for (int b = 0; b < 4; ++b) pkt.buf[b] = uint8_t(next >> (8 * b));
          if (p->writer.out.TryPush(std::move(pkt))) ++next;  // when full, the flush below drains it
        }
        r.s->flushOut(p);
      }
    });
  for (auto& t : tasks) t.join();
  auto written = conn->written();
  ASSERT_EQ(written.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    int n = written[i][0] | written[i][1] << 8 | written[i][2] << 16 | written[i][3] << 24;
    EXPECT_EQ(n, i);
    if (n != i) break;
  }
  EXPECT_EQ(p->writer.out.Size(), 0u);
}

// The send task seals its packets after releasing the session lock and hands them over in the
// order built: what the write task writes opens with the peer's keys, in number order, with
// all the data that was written to the stream.
TEST(PathTasks, PacketsLeaveSealedInNumberOrder) {
  pathRig r;
  // Named pointers, not a structured binding: clang 14's lambdas cannot capture one.
  std::shared_ptr<memConn> mine, theirs;
  std::tie(mine, theirs) = memConn::pipe(transport::Kind::Stream);
  auto p = r.s->addPath(mine, r.keys.first, "tcp", false, false);
  auto st = *r.s->OpenStream("a:1");
  st->Write(std::vector<uint8_t>(5'000, 7));  // several packets' worth
  auto sent = [&] { return r.s->Stats().PacketsSent; };
  auto dataLeft = [&] {
    std::lock_guard lk(r.s->lock());
    return !r.s->activeLocked().empty();
  };
  for (int i = 0; i < 200 && dataLeft(); ++i) {
    r.s->prepare(base::Now());
    std::this_thread::sleep_for(1ms);  // the write task drains the short queue meanwhile
  }
  ASSERT_FALSE(dataLeft());
  ASSERT_GE(sent(), 4u);
  ASSERT_TRUE(waitFor([&] { return mine->written().size() == sent(); }));
  std::vector<uint64_t> numbers;
  uint64_t dataBytes = 0;
  for (auto pkt : mine->written()) {
    auto opened = r.keys.second.Open(pkt);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    numbers.push_back(opened->Number);
    std::vector<wire::Frame> frames;
    ASSERT_FALSE(wire::Parse(opened->Payload, frames));
    for (const auto& f : frames)
      if (f.Type == wire::Type::Stream) dataBytes += f.Data.size();
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "no number twice";
  EXPECT_EQ(dataBytes, 5'000u);
}

// A round's packets on a datagram path, a single probe or a long run, are written by the send
// task itself before the round ends, in number order.
TEST(PathTasks, SendTaskWritesItsRuns) {
  pathRig r;
  auto conn = std::make_shared<threadConn>(transport::Kind::Datagram);
  auto p = r.s->addPath(conn, r.keys.first, "udp", false, false);
  {
    std::lock_guard lk(r.s->lock());
    p->cc = std::make_unique<testing::fixedCC>();  // unpaced: a round fills its packets
  }
  auto sent = [&] { return r.s->Stats().PacketsSent; };
  ASSERT_TRUE(r.s->prepare(base::Now()).sent);
  ASSERT_EQ(sent(), 1u);
  ASSERT_EQ(conn->written().size(), 1u) << "written before prepare returns";
  auto st = *r.s->OpenStream("a:1");
  st->Write(std::vector<uint8_t>(20'000, 7));
  r.s->prepare(base::Now());
  const size_t total = sent();
  ASSERT_GT(total, 3u) << "a run of more than two packets";
  EXPECT_EQ(conn->written().size(), total) << "written before prepare returns";
  auto writers = conn->writers();
  EXPECT_TRUE(std::all_of(writers.begin(), writers.end(),
                          [](auto id) { return id == std::this_thread::get_id(); }));
  std::vector<uint64_t> numbers;
  for (auto pkt : conn->written()) {
    auto opened = r.keys.second.Open(pkt);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    numbers.push_back(opened->Number);
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

TEST(PathTasks, RemovedPathHandsItsDataBack) {
  pathRig r;
  auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);
  auto p = r.s->addPath(mine, r.keys.first, "udp", false, false);
  auto st = *r.s->OpenStream("a:1");
  st->Write(std::vector<uint8_t>(500, 3));
  {
    std::lock_guard lk(r.s->lock());
    auto& active = r.s->activeLocked();
    ASSERT_EQ(active.size(), 1u);
    active.clear();
    st->queued = false;
    // As if a packet had carried the OPEN and all 500 bytes.
    std::vector<uint8_t> scratch;
    auto c = st->nextChunk(1000, copyInto(scratch));
    ASSERT_TRUE(c);
    sentPacket sp;
    sp.path = p.get();
    sp.ackEliciting = true;
    sp.size = 600;
    sp.chunks.push_back(*c);
    sp.control.push_back(r.s->controlLocked().front());
    r.s->controlLocked().clear();
    p->loss.sent.push_back(sp);
    p->loss.inFlight = 600;
  }
  r.s->removePath(p, base::New("gone"));
  std::lock_guard lk(r.s->lock());
  EXPECT_EQ(r.s->activeLocked().size(), 1u);
  ASSERT_EQ(r.s->controlLocked().size(), 1u);
  EXPECT_EQ(r.s->controlLocked().front().Type, wire::Type::Open);
  EXPECT_EQ(p->loss.inFlight, 0);
  EXPECT_TRUE(p->loss.sent.empty());
  std::vector<uint8_t> scratch;
  auto again = st->nextChunk(1000, copyInto(scratch));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->off, 0u);
  EXPECT_EQ(again->len, 500u);
}

TEST(ServerPaths, CandidateBecomesAPathOrRepeatsTheReply) {
  pathRig r(false);
  // Named pointers, not a structured binding: clang 14's lambdas cannot capture one.
  std::shared_ptr<memConn> mine, theirs;
  std::tie(mine, theirs) = memConn::pipe(transport::Kind::Datagram);
  std::vector<uint8_t> msg1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  std::vector<uint8_t> reply = {42, 42, 42};
  r.s->addCandidate(mine, r.keys.first, hsEcho{msg1, reply, {}});
  mine->inject(msg1);  // the client did not get the reply and sent its first message again
  ASSERT_TRUE(waitFor([&] { return !mine->written().empty(); }));
  EXPECT_EQ(mine->written()[0], reply);
  EXPECT_EQ(r.s->NumPaths(), 0);
  mine->inject(r.packet(0, {ping()}));
  ASSERT_TRUE(waitFor([&] { return r.s->NumPaths() == 1; }));
  auto st = r.s->Stats();
  EXPECT_EQ(st.Resumes, 1u);
  EXPECT_EQ(st.Paths[0].Label, "datagram mem:1");
  // The path keeps the echo: a late repeat still gets the reply.
  mine->inject(msg1);
  ASSERT_TRUE(waitFor([&] { return mine->written().size() == 2; }));
}

TEST(ServerPaths, ReplayedPacketDropsACandidate) {
  pathRig r(false);
  auto [first, firstEnd] = memConn::pipe(transport::Kind::Datagram);
  r.s->addPath(first, r.keys.first, "udp", true, false);
  first->inject(r.packet(5, {ping()}));
  ASSERT_TRUE(waitFor([&] { return r.s->Stats().PacketsRecv == 1; }));
  // Named pointers, not a structured binding: clang 14's lambdas cannot capture one.
  std::shared_ptr<memConn> cand, candEnd;
  std::tie(cand, candEnd) = memConn::pipe(transport::Kind::Datagram);
  r.s->addCandidate(cand, r.keys.first, hsEcho{});
  cand->inject(r.packet(5, {ping()}));  // an old packet replayed from elsewhere
  ASSERT_TRUE(waitFor([&] { return cand->closed(); }));
  EXPECT_EQ(r.s->NumPaths(), 1);
}

TEST(ServerPaths, SilentDatagramPathStaysACandidate) {
  pathRig r(false);
  auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);
  auto p = r.s->addPath(mine, r.keys.first, "udp", true, false);
  r.s->removePath(p, errPathSilent);
  EXPECT_FALSE(mine->closed());
  mine->inject(r.packet(0, {ping()}));  // the client comes back through it
  ASSERT_TRUE(waitFor([&] { return r.s->NumPaths() == 1; }));
}

}  // namespace
}  // namespace halvik::session
