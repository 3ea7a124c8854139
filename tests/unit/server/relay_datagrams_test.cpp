// The loop's datagram relays: frames of the stream to datagrams and back with their boundaries
// kept however the stream's bytes are cut, the idle time-out, a bounded hold with drops counted
// for a stream that takes nothing, the stream's end or reset and its group's end closing the
// relay, and many relays at once on the loop's one thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "relay_client_end.h"
#include "framed_datagrams.h"
#include "server/relay_loop.h"
#include "support/poll_until.h"
#include "support/slowdown.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
using session::testing::recordingHost;

bool waitUntil(base::Duration limit, const std::function<bool()>& done) {
  return halvik::testing::pollUntil(done, limit * halvik::testing::kSlowdown, 2ms);
}

std::span<const uint8_t> same(std::span<const uint8_t> b, std::vector<uint8_t>&) { return b; }
std::span<const uint8_t> sameDown(std::span<const uint8_t> b, bool&) { return b; }
// Up: a marker byte before the frame; down: the first three bytes go and a datagram starting
// with 'x' is dropped (a view inside the datagram, as an echo reply is).
std::span<const uint8_t> marked(std::span<const uint8_t> b, std::vector<uint8_t>& out) {
  out.assign(1, '>');
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
std::span<const uint8_t> stripped(std::span<const uint8_t> b, bool& drop) {
  drop = b.size() < 3 || b[0] == 'x';
  return drop ? b : b.subspan(3);
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> patterned(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
  return b;
}

// One relay's outer ends: the session side of a stream and the destination's datagram socket.
struct rig : relayClientEnd {
  explicit rig(relayLoop& loop, base::Duration idle = 30s, datagramCodec codec = {same, sameDown},
               std::shared_ptr<relayGroup> group = std::make_shared<relayGroup>(),
               uint64_t sendWindow = uint64_t(1) << 30, int64_t budgetBytes = int64_t(1) << 30)
      : relayClientEnd("udp", sendWindow, budgetBytes) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    dest = sv[1];
    loop.AddDatagrams(st, sv[0], idle, codec, std::move(group));
  }
  ~rig() { ::close(dest); }

  // The next datagram the destination receives, or none within limit.
  std::optional<std::vector<uint8_t>> destReceives(base::Duration limit = 5s) {
    pollfd p{dest, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                          limit * halvik::testing::kSlowdown).count())) <= 0)
      return std::nullopt;
    std::vector<uint8_t> b(70000);
    ssize_t n = ::recv(dest, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }
  void destSends(std::span<const uint8_t> b) {
    EXPECT_EQ(::send(dest, b.data(), b.size(), 0), ssize_t(b.size()));
  }
  // The relay closed the stream (before the client's end: a reset).
  bool closed() {
    std::lock_guard lk(host->mu);
    return !host->resets.empty();
  }

  int dest = -1;
};

// The client's frames cut into pieces of these sizes (0: all at once), so that a frame's header
// or body is split across reads, or many frames come in one read.
struct cutCase {
  const char* name;
  size_t piece;
};

TEST(RelayDatagrams, FramesBecomeDatagramsWithTheirBoundariesHoweverTheStreamIsCut) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  const std::vector<std::vector<uint8_t>> dgrams = {
      bytes("a"), {}, patterned(1400, 1), patterned(65000, 2), bytes("last")};
  const std::vector<uint8_t> all = framed(dgrams);
  for (const cutCase& c : {cutCase{"whole", 0}, cutCase{"byte by byte", 1}, cutCase{"three", 3},
                           cutCase{"odd pieces", 999}, cutCase{"chunk sized", 65536}}) {
    SCOPED_TRACE(c.name);
    rig r(*loop);
    const size_t piece = c.piece ? c.piece : all.size();
    for (size_t off = 0; off < all.size(); off += piece)
      r.clientSends(std::span(all).subspan(off, std::min(piece, all.size() - off)));
    for (const auto& want : dgrams) {
      auto d = r.destReceives();
      EXPECT_TRUE(d.has_value());
      if (!d) break;
      EXPECT_EQ(d->size(), want.size());
      EXPECT_TRUE(*d == want);
    }
  }
}

TEST(RelayDatagrams, DestinationDatagramsBecomeFramesThroughTheCodec) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  struct codecCase {
    const char* name;
    datagramCodec codec;
    std::vector<std::vector<uint8_t>> sent;  // by the destination
    std::vector<std::vector<uint8_t>> want;  // the frames the client gets
  } cases[] = {
      {"as they are", {same, sameDown}, {bytes("one"), {}, patterned(60000, 3)},
       {bytes("one"), {}, patterned(60000, 3)}},
      {"a view inside the datagram, some dropped", {marked, stripped},
       {bytes("abcdef"), bytes("xyzdrop"), bytes("ab"), bytes("123"), bytes("12345")},
       {bytes("def"), {}, bytes("45")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r(*loop, 30s, c.codec);
    for (const auto& d : c.sent) r.destSends(d);
    const std::vector<uint8_t> want = framed(c.want);
    EXPECT_TRUE(waitUntil(5s, [&] { return r.clientTakes(), r.got.size() >= want.size(); }));
    EXPECT_TRUE(r.got == want) << r.got.size() << " bytes, want " << want.size();
    const auto up = bytes("q");
    r.clientSends(framed({up}));
    auto d = r.destReceives();
    ASSERT_TRUE(d.has_value());
    std::vector<uint8_t> scratch;
    const auto expect = c.codec.up(up, scratch);
    EXPECT_TRUE(std::equal(d->begin(), d->end(), expect.begin(), expect.end()));
  }
}

TEST(RelayDatagrams, TheRelayEndsAfterIdleWithoutADatagramEitherWayAndNotBefore) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  const base::Duration idle = 300ms * halvik::testing::kSlowdown;
  rig up(*loop, idle), down(*loop, idle), quiet(*loop, idle);
  // Traffic one way keeps a relay for well past its idle time.
  const base::Time until = base::Now() + 3 * idle;
  while (base::Now() < until) {
    up.clientSends(framed({bytes("ping")}));
    EXPECT_TRUE(up.destReceives().has_value());
    down.destSends(bytes("pong"));
    std::this_thread::sleep_for(idle / 6);
  }
  EXPECT_TRUE(quiet.closed()) << "a relay without traffic ended";
  EXPECT_FALSE(up.closed()) << "traffic from the client kept it";
  EXPECT_FALSE(down.closed()) << "traffic from the destination kept it";
  const base::Time silent = base::Now();
  EXPECT_TRUE(waitUntil(idle + 3s, [&] { return up.closed() && down.closed(); }));
  EXPECT_GE(base::Now() - silent, idle / 2);
  EXPECT_TRUE(waitUntil(2s, [&] { return loop->Size() == 0; }));
}

TEST(RelayDatagrams, ABurstIntoAStreamThatTakesNothingIsBoundedAndItsDropsCounted) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  rig r(*loop, 30s, {same, sameDown}, std::make_shared<relayGroup>(), /*sendWindow=*/4096);
  constexpr size_t kSent = 400, kSize = 1000;
  for (size_t i = 0; i < kSent; i++) {
    auto d = patterned(kSize, uint8_t(i));
    d[0] = uint8_t(i), d[1] = uint8_t(i >> 8);
    r.destSends(d);
  }
  // What the stream buffers and what the relay holds are far less than the burst.
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->DatagramsDropped() >= kSent / 2; }))
      << loop->DatagramsDropped() << " dropped";
  // The relay has read the last of the burst once the count stays.
  uint64_t dropped = loop->DatagramsDropped();
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(50ms * halvik::testing::kSlowdown);
    const uint64_t now = loop->DatagramsDropped();
    if (now == dropped) break;
    dropped = now;
  }
  EXPECT_LT(dropped, kSent);
  // Room again: what was held arrives whole and in order, the rest is what was dropped.
  r.st->onWindow(uint64_t(1) << 30);
  const size_t frame = kSize + 2;
  EXPECT_TRUE(waitUntil(5s, [&] { return r.clientTakes(), r.got.size() == (kSent - dropped) * frame; }))
      << r.got.size() << " bytes for " << kSent - dropped << " frames";
  size_t last = 0;
  for (size_t off = 0; off + frame <= r.got.size(); off += frame) {
    EXPECT_EQ((size_t(r.got[off]) << 8 | r.got[off + 1]), kSize);
    const size_t seq = size_t(r.got[off + 2]) | size_t(r.got[off + 3]) << 8;
    EXPECT_TRUE(off == 0 || seq > last) << "out of order at " << off;
    last = seq;
  }
  // The relay goes on once the stream takes again.
  r.destSends(bytes("after"));
  EXPECT_TRUE(waitUntil(5s, [&] { return r.clientTakes(), r.got.size() == (kSent - dropped) * frame + 7; }));
}

TEST(RelayDatagrams, AFrameTheStreamTookInPartFollowsOnceThereIsRoom) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  // The session's send budget has room for a third of the frame.
  rig r(*loop, 30s, {same, sameDown}, std::make_shared<relayGroup>(), uint64_t(1) << 30, /*budgetBytes=*/100);
  const auto d = patterned(300, 9);
  r.destSends(d);
  EXPECT_TRUE(waitUntil(5s, [&] { return r.clientTakes(), r.got.size() == 100; }));
  std::this_thread::sleep_for(50ms);
  r.budget->give(int64_t(1) << 30);
  EXPECT_TRUE(waitUntil(5s, [&] { return r.clientTakes(), r.got.size() == d.size() + 2; }))
      << r.got.size() << " bytes";
  EXPECT_TRUE(r.got == framed({d}));
}

TEST(RelayDatagrams, TheStreamsEndOrResetClosesTheRelay) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  struct endCase {
    const char* name;
    std::function<void(rig&)> end;
  } cases[] = {
      {"its end", [](rig& r) { r.clientSends({}, true); }},
      {"its end inside a frame", [](rig& r) { r.clientSends(std::vector<uint8_t>{0, 9, 'a'}, true); }},
      {"a reset", [](rig& r) { r.st->onReset(7); }},
      {"the session's end", [](rig& r) { r.st->sessionClosed(base::ErrClosed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r(*loop);
    r.clientSends(framed({bytes("before")}));
    EXPECT_TRUE(r.destReceives().has_value());
    EXPECT_TRUE(waitUntil(2s, [&] { return loop->Size() == 1; }));
    c.end(r);
    EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 0; })) << "the relay still runs";
    // Its socket is closed: the destination's sends find no peer.
    EXPECT_TRUE(waitUntil(2s, [&] { return ::send(r.dest, "x", 1, MSG_DONTWAIT) < 0; }));
  }
}

TEST(RelayDatagrams, ASessionsEndClosesItsRelaysWhileTheyCarryTraffic) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  auto ending = std::make_shared<relayGroup>();
  constexpr int kRelays = 16;
  std::vector<std::unique_ptr<rig>> rigs;
  for (int i = 0; i < kRelays; i++) rigs.push_back(std::make_unique<rig>(*loop, 30s, datagramCodec{same, sameDown}, ending));
  rig other(*loop);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (auto& r : rigs)
    senders.emplace_back([&, p = r.get()] {
      const auto frame = framed({patterned(500, 5)});
      std::vector<uint8_t> buf(2048);
      while (!stop.load()) {
        (void)::send(p->dest, buf.data(), 700, MSG_DONTWAIT);
        p->clientSends(frame);
        (void)::recv(p->dest, buf.data(), buf.size(), MSG_DONTWAIT);
        std::this_thread::sleep_for(1ms);
      }
    });
  std::this_thread::sleep_for(100ms);
  ending->closeAll();
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 1; })) << loop->Size() << " relays run";
  stop = true;
  for (auto& t : senders) t.join();
  other.clientSends(framed({bytes("still")}));
  EXPECT_TRUE(other.destReceives().has_value()) << "another session's relay ended too";
  // A relay the ended session starts later closes at once.
  rig late(*loop, 30s, {same, sameDown}, ending);
  EXPECT_TRUE(waitUntil(5s, [&] { return loop->Size() == 1; }));
  loop->Stop();
  EXPECT_EQ(loop->Size(), 0u);
}

size_t threadsOfProcess() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

TEST(RelayDatagrams, TwoThousandRelaysAnswerOnTheLoopsOneThread) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  const size_t before = threadsOfProcess();
  constexpr size_t kRelays = 2000;
  std::vector<std::unique_ptr<rig>> rigs;
  for (size_t i = 0; i < kRelays; i++) {
    rigs.push_back(std::make_unique<rig>(*loop));
    rigs.back()->clientSends(framed({bytes("query")}));
  }
  EXPECT_TRUE(waitUntil(10s, [&] { return loop->Size() == kRelays; }));
  EXPECT_EQ(threadsOfProcess(), before);
  size_t answered = 0;
  for (auto& r : rigs) {
    auto q = r->destReceives();
    if (!q || *q != bytes("query")) continue;
    r->destSends(bytes("answer"));
  }
  const auto want = framed({bytes("answer")});
  for (auto& r : rigs)
    if (waitUntil(5s, [&] { return r->clientTakes(), r->got.size() >= want.size(); }) && r->got == want)
      answered++;
  EXPECT_EQ(answered, kRelays);
  EXPECT_EQ(threadsOfProcess(), before);
  EXPECT_EQ(loop->DatagramsDropped(), 0u);
}

}  // namespace
}  // namespace halvik::server
