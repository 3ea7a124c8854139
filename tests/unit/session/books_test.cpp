// Debug builds check a path's in-flight books after every change and abort, naming the change,
// at the first one that leaves them broken.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "send_rig.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::kDatagram;
using testing::sendRig;

TEST(BooksDeathTest, BrokenBooksAbortNamingTheChange) {
#ifdef NDEBUG
  GTEST_SKIP() << "the books check is compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(sendRig&, path&)> breakAndChange;
    const char* want;
  } cases[] = {
      {"inFlight off by a byte, then an ACK",
       [](sendRig& r, path& p) {
         p.loss.inFlight += 1;
         r.s->onAck(r.t0 + 10ms, wire::Frame{.Type = wire::Type::Ack, .Ranges = {{.Lo = 0, .Hi = 0}}});
       },
       "broken after an ACK: inFlight is 1, want 0"},
      {"a packet's size changed, then another packet sent",
       [](sendRig& r, path& p) {
         p.loss.sent.back().size += 7;
         r.s->buildPacket(p, r.t0, true);
       },
       "broken after a packet sent: inFlight"},
      {"a packet settled but still listed in flight",
       [](sendRig& r, path& p) {
         r.s->buildPacket(p, r.t0, true);
         p.loss.sent.back().done = true;
         r.s->buildPacket(p, r.t0, true);
       },
       "broken after a packet sent: a settled packet still listed in flight"},
      {"numbers on the path out of order",
       [](sendRig& r, path& p) {
         p.loss.seq = 0;
         r.s->buildPacket(p, r.t0, true);
       },
       "broken after a packet sent: a packet's number on the path is 0, want 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&] {
      sendRig r;
      auto p = r.add(kDatagram);
      std::lock_guard lk(r.s->lock());
      r.s->buildPacket(*p, r.t0, true);  // a PING in flight: books that agree
      c.breakAndChange(r, *p);
    };
    EXPECT_DEATH(run(), c.want);
  }
#endif
}

// The same changes on books that agree go through.
TEST(Books, AgreeingBooksPassEveryChange) {
  sendRig r;
  auto p = r.add(kDatagram);
  std::lock_guard lk(r.s->lock());
  r.s->buildPacket(*p, r.t0, true);
  r.s->buildPacket(*p, r.t0, true);
  r.s->onAck(r.t0 + 10ms, wire::Frame{.Type = wire::Type::Ack, .Ranges = {{.Lo = 0, .Hi = 0}}});
  EXPECT_EQ(p->loss.sent.size(), 1u);
  EXPECT_EQ(p->loss.inFlight, p->loss.sent.front().size);
}

}  // namespace
}  // namespace halvik::session
