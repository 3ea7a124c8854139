// What goes into a packet: the ACK first, control frames and window updates only with enough
// room, stream data, lone PINGs for keep-alives and probes, padding, and probe copies.
#include <gtest/gtest.h>

#include <mutex>

#include "send_rig.h"
#include "session/send_path.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using base::Time;
using testing::kDatagram;
using testing::kStream;
using testing::sendRig;
using testing::typesOf;
using T = wire::Type;

TEST(SendBuild, ControlFrameNeedsRoomAndHoldsBackTheRest) {
  // An OPEN to a 100-byte destination, then a RESET; each is taken only while the room exceeds
  // its destination and reason lengths by more than 64 bytes.
  struct Case {
    const char* name;
    int maxPlain;
    std::vector<T> want;
    size_t left;
  } cases[] = {
      {"room for both", 300, {T::Open, T::Reset}, 0},
      {"room for the OPEN only", 165, {T::Open}, 1},
      {"no room for the OPEN: the RESET waits behind it", 164, {T::Ping}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      sendRig r;
      auto p = r.add(kDatagram);
      std::lock_guard lk(r.s->lock());
      p->maxPlain = c.maxPlain;
      r.s->controlLocked().push_back(wire::Frame{.Type = T::Open, .StreamID = 8, .Dest = std::string(100, 'x')});
      r.s->controlLocked().push_back(wire::Frame{.Type = T::Reset, .StreamID = 4, .Code = 1});
      auto pkt = r.s->buildPacket(*p, r.t0, true);
      EXPECT_EQ(typesOf(r.frames(pkt)), c.want) << c.name;
      EXPECT_EQ(r.s->controlLocked().size(), c.left) << c.name;
      ASSERT_EQ(p->loss.sent.size(), 1u) << c.name;
      EXPECT_EQ(p->loss.sent.back().control.size(), 2 - c.left) << c.name;
    }();
  }
}

TEST(SendBuild, WindowUpdatesNeed32Bytes) {
  for (int maxPlain : {31, 32}) {
    sendRig r;
    auto p = r.add(kDatagram);
    std::lock_guard lk(r.s->lock());
    p->maxPlain = maxPlain;
    r.s->windowUpdLocked()[4] = 1 << 20;
    auto pkt = r.s->buildPacket(*p, r.t0, true);
    auto fs = r.frames(pkt);
    if (maxPlain >= 32) {
      ASSERT_EQ(typesOf(fs), (std::vector<T>{T::Window}));
      EXPECT_EQ(fs[0].StreamID, 4u);
      EXPECT_EQ(fs[0].Offset, 1u << 20);
      EXPECT_TRUE(r.s->windowUpdLocked().empty());
    } else {
      EXPECT_EQ(typesOf(fs), (std::vector<T>{T::Ping}));
      EXPECT_EQ(r.s->windowUpdLocked().size(), 1u);
    }
  }
}

TEST(SendBuild, AckFirstAndPureAcksAreNotTracked) {
  sendRig r;
  auto p = r.add(kDatagram);
  std::lock_guard lk(r.s->lock());
  r.s->rxLocked().onPacket(3, true, r.t0);
  uint64_t pn = 99;
  auto ack = r.s->buildPacket(*p, r.t0 + 1ms, false);
  EXPECT_EQ(typesOf(r.frames(ack, &pn)), (std::vector<T>{T::Ack}));
  EXPECT_EQ(pn, 0u);
  EXPECT_TRUE(p->loss.sent.empty());
  EXPECT_EQ(p->loss.inFlight, 0);
  EXPECT_FALSE(r.s->rxLocked().pending());
  EXPECT_TRUE(r.s->buildPacket(*p, r.t0 + 2ms, false).empty()) << "nothing owed, nothing built";

  r.s->rxLocked().onPacket(4, true, r.t0 + 3ms);
  auto keepAlive = r.s->buildPacket(*p, r.t0 + 4ms, true);
  EXPECT_EQ(typesOf(r.frames(keepAlive, &pn)), (std::vector<T>{T::Ack, T::Ping}));
  EXPECT_EQ(pn, 1u) << "a pure ACK consumes a packet number";
  ASSERT_EQ(p->loss.sent.size(), 1u);
  EXPECT_EQ(p->loss.sent.back().seq, 0u) << "but no sequence number";
  EXPECT_EQ(p->loss.inFlight, static_cast<int64_t>(keepAlive.size()));
  EXPECT_EQ(p->times.lastEliciting, r.t0 + 4ms);
}

TEST(SendBuild, AckStaysOwedUntilTheAckPathCarriesIt) {
  // The ack path is the one that heard from the peer last. An ACK that rides a packet on any
  // other path (a probe on a dying path, say) is only a copy: it stays owed.
  struct Case {
    const char* name;
    bool onAckPath;
    bool data;
    bool owed;
  } cases[] = {
      {"pure ACK on the ack path", true, false, false},
      {"keep-alive on the ack path", true, true, false},
      {"pure ACK on the other path", false, false, true},
      {"probe on the other path", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      sendRig r;
      auto quiet = r.add(kDatagram);
      auto heard = r.add(kStream);
      std::lock_guard lk(r.s->lock());
      heard->times.lastRecv = r.t0 + 1ms;
      quiet->loss.ptoCount = 1;
      quiet->probes = 2;
      r.s->rxLocked().onPacket(3, true, r.t0);
      auto pkt = r.s->buildPacket(c.onAckPath ? *heard : *quiet, r.t0 + 2ms, c.data);
      ASSERT_FALSE(pkt.empty()) << c.name;
      EXPECT_EQ(typesOf(r.frames(pkt)).front(), T::Ack) << c.name;
      EXPECT_EQ(r.s->rxLocked().pending(), c.owed) << c.name;
      if (!c.owed) return;
      auto again = r.s->buildPacket(*heard, r.t0 + 3ms, false);
      EXPECT_EQ(typesOf(r.frames(again)), (std::vector<T>{T::Ack})) << c.name;
      EXPECT_FALSE(r.s->rxLocked().pending()) << c.name << ": the ack path settles it";
    }();
  }
}

TEST(SendBuild, ProbesLeaveDataToAHealthyPath) {
  for (bool lone : {false, true}) {
    sendRig r;
    auto p = r.add(kDatagram);
    if (!lone) r.add(kDatagram);
    auto st = r.stream(500);
    ASSERT_TRUE(st);
    std::lock_guard lk(r.s->lock());
    p->loss.ptoCount = 1;
    p->probes = 2;
    auto pkt = r.s->buildPacket(*p, r.t0, true);
    auto types = typesOf(r.frames(pkt));
    if (lone)
      EXPECT_EQ(types, (std::vector<T>{T::Open, T::Stream})) << "the only path carries data in its probe";
    else
      EXPECT_EQ(types, (std::vector<T>{T::Ping})) << "a bare PING, data left to the healthy path";
    EXPECT_EQ(p->probes, 1);
  }
}

TEST(SendBuild, Padding) {
  // An OPEN or early stream data is padded by up to 1500 bytes, never beyond the room.
  sendRig r;
  auto p = r.add(kDatagram);
  size_t padded = 0;
  for (int i = 0; i < 40; ++i) {
    std::lock_guard lk(r.s->lock());
    r.s->controlLocked().push_back(wire::Frame{.Type = T::Open, .StreamID = 100, .Dest = "d"});
    auto pkt = r.s->buildPacket(*p, r.t0, true);
    EXPECT_LE(pkt.size(), static_cast<size_t>(p->maxPlain) + crypto::packetOverhead);
    EXPECT_EQ(typesOf(r.frames(pkt)), (std::vector<T>{T::Open}));
    if (r.padding(pkt) > 0) ++padded;
  }
  EXPECT_GT(padded, 30u);

  Config quiet;
  quiet.NoPadding = true;
  sendRig q(quiet);
  auto qp = q.add(kDatagram);
  ASSERT_TRUE(q.stream(3000));
  std::lock_guard lk(q.s->lock());
  while (!q.s->activeLocked().empty() || !q.s->controlLocked().empty()) {
    auto pkt = q.s->buildPacket(*qp, q.t0, true);
    EXPECT_EQ(q.padding(pkt), 0u) << "NoPadding";
  }
}

TEST(SendBuild, NoPaddingForLaterStreamData) {
  sendRig r;
  auto p = r.add(kStream);
  auto st = r.stream(30'000);
  ASSERT_TRUE(st);
  std::lock_guard lk(r.s->lock());
  int late = 0;
  while (!r.s->activeLocked().empty()) {
    auto pkt = r.s->buildPacket(*p, r.t0, true);
    auto fs = r.frames(pkt);
    bool early = false;
    for (const auto& f : fs) early |= f.Type == T::Open || (f.Type == T::Stream && f.Offset < 16384);
    if (!early) {
      ++late;
      EXPECT_EQ(r.padding(pkt), 0u) << "offset " << (fs.empty() ? 0 : fs.back().Offset);
    }
  }
  EXPECT_GT(late, 5);
}

TEST(SendBuild, CopyOfDataInFlightElsewhere) {
  sendRig r;
  auto a = r.add(kDatagram);
  auto b = r.add(kDatagram);
  ASSERT_TRUE(r.stream(2000));
  std::lock_guard lk(r.s->lock());
  EXPECT_TRUE(r.s->buildCopy(*b, r.t0).empty()) << "nothing in flight yet";
  while (!r.s->activeLocked().empty() || !r.s->controlLocked().empty()) r.s->buildPacket(*a, r.t0, true);
  std::vector<streamChunk> inFlight;
  for (const auto& sp : a->loss.sent) inFlight.insert(inFlight.end(), sp.chunks.begin(), sp.chunks.end());
  ASSERT_GE(inFlight.size(), 2u);

  auto copy = r.s->buildCopy(*b, r.t0 + 1s);
  ASSERT_FALSE(copy.empty());
  auto fs = r.frames(copy);
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs[0].Type, T::Stream);
  EXPECT_EQ(fs[0].Offset, inFlight[0].off);
  EXPECT_EQ(fs[0].Data.size(), inFlight[0].len) << "the first chunk fits whole";
  ASSERT_EQ(b->loss.sent.size(), 1u);
  EXPECT_TRUE(b->loss.sent.back().ackEliciting);
  EXPECT_EQ(b->times.lastEliciting, r.t0 + 1s);
  for (const auto& sp : a->loss.sent) EXPECT_FALSE(sp.done) << "the originals stay in flight";
}

TEST(SendBuild, ProbeStaleCopiesOntoIdlePaths) {
  sendRig r;
  auto a = r.add(kDatagram);
  ASSERT_TRUE(r.stream(1000));
  {
    std::lock_guard lk(r.s->lock());
    while (!r.s->activeLocked().empty() || !r.s->controlLocked().empty()) r.s->buildPacket(*a, r.t0, true);
    EXPECT_FALSE(r.s->probeStale(r.t0 + 5s)) << "a lone path";
    EXPECT_EQ(a->writer.queued(), 0u);
  }
  auto b = r.add(kDatagram);
  std::lock_guard lk(r.s->lock());
  const Time now = r.t0 + 5s;
  EXPECT_TRUE(r.s->probeStale(now));
  EXPECT_EQ(b->writer.queued(), 1u) << "the idle path carries a copy (sealed once the round ends)";
  EXPECT_EQ(b->times.lastProbe, now);
  EXPECT_GE(b->times.probeGap, 600ms);
  EXPECT_LT(b->times.probeGap, 1400ms);
  size_t before = a->writer.queued() + b->writer.queued();
  EXPECT_FALSE(r.s->probeStale(now)) << "not due again before the probe gap";
  EXPECT_EQ(a->writer.queued() + b->writer.queued(), before);
}

}  // namespace
}  // namespace halvik::session
