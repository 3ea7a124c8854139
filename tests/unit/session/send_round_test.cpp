// Rounds of the send task with synthetic times: acknowledgements that fall due without data,
// their backup on a second path, the idle time-out, and the application-limited signal.
#include <gtest/gtest.h>

#include <mutex>

#include "send_rig.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using base::Time;
using testing::ccOf;
using testing::kDatagram;
using testing::sendRig;
using testing::typesOf;
using T = wire::Type;

std::vector<T> popTypes(sendRig& r, path& p) {
  auto pkt = p.writer.out.TryPop();
  return pkt ? typesOf(r.frames(*pkt)) : std::vector<T>{};
}

TEST(SendRound, DueAckGoesAloneWhereThePeerWasHeardLast) {
  struct Case {
    const char* name;
    bool ackPathStale;  // the ack path has waited 300 ms for an acknowledgement
    size_t wantOnB;
  } cases[] = {
      {"ack path acknowledged recently", false, 0},
      {"ack path unacknowledged for 300 ms: a backup on b", true, 1},
  };
  for (const auto& c : cases) {
    sendRig r;
    auto a = r.add(kDatagram);
    auto b = r.add(kDatagram);
    const Time now = r.t0 + 1s;
    {
      std::lock_guard lk(r.s->lock());
      a->times.lastRecv = now;
      a->rtt.smoothed = b->rtt.smoothed = 100ms;
      if (c.ackPathStale) r.s->buildPacket(*a, now - 300ms, true);
      a->times.lastSend = b->times.lastSend = now;  // no keep-alive due
      a->writer.out.TryPop();
      r.s->rxLocked().onPacket(1, true, now);
      r.s->rxLocked().onPacket(2, true, now);  // two eliciting: due at once
    }
    auto res = r.s->prepare(now);
    EXPECT_TRUE(res.sent) << c.name;
    EXPECT_EQ(popTypes(r, *a), (std::vector<T>{T::Ack})) << c.name;
    EXPECT_EQ(a->writer.out.Size(), 0u) << c.name;
    EXPECT_EQ(b->writer.out.Size(), c.wantOnB) << c.name;
    if (c.wantOnB) EXPECT_EQ(popTypes(r, *b), (std::vector<T>{T::Ack})) << c.name;
    EXPECT_FALSE(r.s->rxLocked().pending()) << c.name;
  }
}

TEST(SendRound, AckNotYetDueWaits) {
  sendRig r;
  auto a = r.add(kDatagram);
  const Time now = r.t0 + 1s;
  {
    std::lock_guard lk(r.s->lock());
    a->times.lastSend = now;
    r.s->rxLocked().onPacket(1, true, now);
  }
  auto res = r.s->prepare(now);
  EXPECT_FALSE(res.sent);
  EXPECT_EQ(res.wake, now + 25ms);
  auto due = r.s->prepare(now + 25ms);
  EXPECT_TRUE(due.sent);
  EXPECT_EQ(popTypes(r, *a), (std::vector<T>{T::Ack}));
}

TEST(SendRound, FullQueuesDoNotSpinTheSender) {
  sendRig r;
  auto a = r.add(kDatagram);
  const Time now = r.t0 + 20s;  // keep-alive overdue
  {
    std::lock_guard lk(r.s->lock());
    a->times.lastRecv = now;
    r.s->rxLocked().onPacket(1, true, now - 1s);
    r.s->rxLocked().onPacket(2, true, now - 1s);  // an ACK overdue as well
    for (size_t i = 0; i < writerState::kQueueCap; ++i) a->writer.out.TryPush(outPacket{});
  }
  auto res = r.s->prepare(now);
  EXPECT_FALSE(res.sent);
  EXPECT_GT(res.wake, now) << "the write task's refill signal wakes the sender instead";
  a->writer.out.TryPop();
  auto drained = r.s->prepare(now);
  EXPECT_TRUE(drained.sent);
  EXPECT_EQ(a->writer.out.Size(), writerState::kQueueCap);
}

TEST(SendRound, IdleTimeoutAndNoPaths) {
  sendRig r;
  auto none = r.s->prepare(r.t0 + 10s);
  EXPECT_FALSE(none.sent);
  EXPECT_EQ(none.wake, r.t0 + 10s + 1h) << "no paths: sleep an hour";
  r.add(kDatagram);
  EXPECT_FALSE(r.s->prepare(r.t0 + 60s).err);
  auto idle = r.s->prepare(r.t0 + 60s + 1ns);
  EXPECT_EQ(idle.err.text(), "idle timeout");
}

TEST(SendRound, OutOfWorkIsApplicationLimited) {
  sendRig r;
  auto a = r.add(kDatagram);
  const Time now = r.t0 + 1s;
  {
    std::lock_guard lk(r.s->lock());
    a->times.lastSend = now;
  }
  r.s->prepare(now);
  EXPECT_EQ(ccOf(*a).appLimited, 1);
  {
    std::lock_guard lk(r.s->lock());
    a->times.nextSend = now + 1s;  // held back by pacing, not by a lack of data
  }
  r.s->prepare(now);
  EXPECT_EQ(ccOf(*a).appLimited, 1);
  const Time later = now + 2s;
  {
    std::lock_guard lk(r.s->lock());
    ccOf(*a).pacing = 13.5e6;  // ten packets per millisecond
    a->times.nextSend = later;  // one packet due, its quantum not yet
  }
  r.s->prepare(later);
  EXPECT_EQ(ccOf(*a).appLimited, 1) << "waiting for the pacing quantum is no lack of data";
}

// While packets arrive the send task runs a round at least every acknowledgement delay, so a
// received packet wakes it only for what falls due before its next round: a second eliciting
// packet (ACK due at once) or an ACK frame, not the first packet's delayed ACK.
TEST(SendRound, ReceivedPacketsWakeTheSenderOnlyForWhatFallsDueSooner) {
  sendRig r;
  auto a = r.add(testing::kStream);
  const Time now = r.t0 + 1s;
  auto packet = [&](uint64_t pn, T type, base::Duration at) {
    std::vector<wire::Frame> fs{wire::Frame{.Type = type}};
    if (type == T::Ack) fs[0].Ranges = {{0, 0}};
    EXPECT_FALSE(r.s->onPacket(*a, pn, 100, fs, now + at));
    return r.s->wake().TryTake();
  };
  {
    std::lock_guard lk(r.s->lock());
    a->times.lastSend = now;
  }
  EXPECT_TRUE(packet(1, T::Ping, 0ms)) << "before the first round: always";
  EXPECT_TRUE(packet(2, T::Ping, 0ms));
  EXPECT_TRUE(r.s->prepare(now + 1ms).sent) << "the ACK of both";
  auto quiet = r.s->prepare(now + 1ms);
  EXPECT_FALSE(quiet.sent);
  EXPECT_EQ(quiet.round, now + 1ms + 25ms) << "packets arrive: a round within the ACK delay";
  EXPECT_GT(quiet.wake, quiet.round);
  EXPECT_FALSE(packet(3, T::Ping, 2ms)) << "its ACK is due after the planned round";
  EXPECT_TRUE(packet(4, T::Ping, 3ms)) << "second eliciting packet: ACK due at once";
  EXPECT_TRUE(packet(5, T::Ack, 4ms)) << "acknowledgements always wake it";
}

}  // namespace
}  // namespace halvik::session
