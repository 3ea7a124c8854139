// A UDP port held by a listener with sharedPort: later binds fail, whatever they ask for, but
// the listener's own connected sockets join it; datagrams that they do not match come to the
// listener, none lost while they join.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/socket.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

struct bindCase {
  const char* name;
  bool sharedPort;  // of the first listener
  const char* host;  // of the second bind, on the first one's port
  bool secondShared;
};

class HeldUDPPort : public ::testing::TestWithParam<bindCase> {};

TEST_P(HeldUDPPort, RefusesASecondListener) {
  const bindCase& c = GetParam();
  auto first = ListenUDP("127.0.0.1:0", c.sharedPort);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string port = first->LocalAddr().substr(first->LocalAddr().rfind(':') + 1);
  auto second = ListenUDP(std::string(c.host) + ":" + port, c.secondShared);
  ASSERT_FALSE(second.ok()) << "bound " << second->LocalAddr();
  EXPECT_NE(second.error().text().find("address already in use"), std::string::npos) << second.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Binds, HeldUDPPort,
    ::testing::Values(bindCase{"PlainOnPlain", false, "127.0.0.1"},
                      bindCase{"PlainOnShared", true, "127.0.0.1"},
                      bindCase{"SharedOnShared", true, "127.0.0.1"},
                      bindCase{"WildcardSharedOnShared", true, "0.0.0.0", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeldUDPPortZero, EachSharedListenerGetsAPortOfItsOwn) {
  std::vector<Socket> held;
  for (int i = 0; i < 20; i++) {
    auto s = ListenUDP("127.0.0.1:0", true);
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (const Socket& h : held) EXPECT_NE(h.LocalAddr(), s->LocalAddr());
    held.push_back(std::move(*s));
  }
}

// Connected sockets on the held port take their own peer's datagrams; strangers' come to the
// listener, however many connected sockets there are.
TEST(HeldUDPPortJoiners, TakeTheirPeersDatagramsAndNoOthers) {
  auto held = ListenUDP("127.0.0.1:0", true);
  ASSERT_TRUE(held.ok()) << held.error().text();
  const auto local = *SockAddr::ParseIPPort(held->LocalAddr());
  std::vector<Socket> peers, joined;
  for (int i = 0; i < 16; i++) {
    peers.push_back(std::move(*ListenUDP("127.0.0.1:0")));
    auto j = ConnectUDPShared(local, *SockAddr::ParseIPPort(peers.back().LocalAddr()));
    ASSERT_TRUE(j.ok()) << j.error().text();
    joined.push_back(std::move(*j));
  }
  std::vector<Socket> strangers;
  for (int i = 0; i < 32; i++) {
    strangers.push_back(std::move(*ListenUDP("127.0.0.1:0")));
    ASSERT_FALSE(strangers.back().SendTo(std::vector<uint8_t>{uint8_t(i)}, local));
  }
  for (auto& p : peers) ASSERT_FALSE(p.SendTo(std::vector<uint8_t>{0xee}, local));
  std::array<uint8_t, 8> buf{};
  (void)held->SetReadDeadline(Now() + 2s);
  for (int i = 0; i < 32; i++) {
    SockAddr from;
    auto n = held->RecvFrom(buf, &from);
    ASSERT_TRUE(n.ok()) << "stranger " << i << ": " << n.error().text();
    EXPECT_EQ(buf[0] == 0xee, false) << "a peer's datagram reached the listener";
  }
  for (size_t i = 0; i < joined.size(); i++) {
    (void)joined[i].SetReadDeadline(Now() + 2s);
    auto n = joined[i].Recv(buf);
    ASSERT_TRUE(n.ok()) << "joined " << i << ": " << n.error().text();
    EXPECT_EQ(buf[0], 0xee);
  }
}


// Sockets joining the held port, one after another, while other sources send to it: each of
// their datagrams comes to the listener or, when the system gave it to a joining socket, out of
// that socket's reads to the caller with its own source; none is lost, none read as the peer's.
// Each joined socket still takes its peer's.
struct joinCase {
  const char* name;
  const char* listen;    // the held port's address, port 0
  const char* joinHost;  // the joining sockets' address on that port
  const char* sendHost;  // where the sources send from and to
};

class JoiningUDPPort : public ::testing::TestWithParam<joinCase> {};

TEST_P(JoiningUDPPort, LosesNoDatagramOfOtherSources) {
  const joinCase& c = GetParam();
  auto held = ListenUDP(c.listen, true);
  ASSERT_TRUE(held.ok()) << held.error().text();
  (void)held->SetReadBuffer(4 << 20);
  const std::string port = held->LocalAddr().substr(held->LocalAddr().rfind(':') + 1);
  auto local = SockAddr::ParseIPPort(JoinHostPort(c.joinHost, port));
  auto dest = SockAddr::ParseIPPort(JoinHostPort(c.sendHost, port));
  ASSERT_TRUE(local.ok() && dest.ok());

  constexpr int kSources = 4, kJoins = 400;
  constexpr uint32_t kWindow = 32;  // in flight per source: the listener's buffer never fills
  std::array<std::atomic<uint32_t>, kSources> sent{}, received{};
  std::vector<Socket> sources;
  std::vector<uint16_t> sourcePorts;  // the sources share one host
  for (int i = 0; i < kSources; i++) {
    auto s = ListenUDP(JoinHostPort(c.sendHost, "0"));
    ASSERT_TRUE(s.ok()) << s.error().text();
    sourcePorts.push_back(SockAddr::ParseIPPort(s->LocalAddr())->port());
    sources.push_back(std::move(*s));
  }
  std::atomic<int> misattributed{0};
  // A datagram of the sources, as whoever read it: a count for its source.
  auto count = [&](std::span<const uint8_t> d, const SockAddr& from) {
    if (d.size() != 5 || d[0] >= kSources) return;
    if (from.port() != sourcePorts[d[0]]) misattributed++;
    received[d[0]].fetch_add(1);
  };
  auto read = [&](Socket& s) {
    std::array<uint8_t, 16> buf{};
    for (;;) {
      SockAddr from;
      auto n = s.RecvFrom(buf, &from);
      if (!n) {
        if (Is(n.error(), ErrClosed)) return;
        continue;
      }
      count(std::span(buf).first(*n), from);
    }
  };
  std::thread reader([&] { read(*held); });
  std::atomic<bool> joining{true};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSources; i++) {
    senders.emplace_back([&, i] {
      std::array<uint8_t, 5> d{uint8_t(i)};
      Time stalled{};  // since when the window is full: after a while, what is missing is lost
      while (joining.load()) {
        const uint32_t seq = sent[i].load();
        if (seq - received[i].load() >= kWindow) {
          if (IsZero(stalled)) stalled = Now();
          if (Now() < stalled + 20ms) {
            std::this_thread::yield();
            continue;
          }
        }
        stalled = {};
        std::memcpy(&d[1], &seq, 4);
        if (!sources[i].SendTo(d, *dest)) sent[i].fetch_add(1);
      }
    });
  }
  struct pair {
    Socket peer, joined;
  };
  std::vector<pair> kept;  // open to the end, as flows are, so that what they took is read
  std::atomic<int> strays{0}, leaked{0};
  // What a joined socket holds besides its peer's goes to the sink as it is read, as a flow
  // reads its socket; none reaches the reader.
  auto readAll = [&](Socket& s) {
    std::array<uint8_t, 16> buf{};
    (void)s.SetReadDeadline(Now() + 1ms);
    while (s.Recv(buf).ok()) leaked++;
  };
  for (int j = 0; j < kJoins; j++) {
    auto peer = ListenUDP(JoinHostPort(c.sendHost, "0"));
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    auto s = ConnectUDPShared(*local, *SockAddr::ParseIPPort(peer->LocalAddr()),
                              [&](const SockAddr& from, std::span<const uint8_t> d) {
                                strays++;
                                count(d, from);
                              });
    ASSERT_TRUE(s.ok()) << s.error().text();
    kept.push_back({std::move(*peer), std::move(*s)});
    if (kept.size() > 8) readAll(kept[kept.size() - 9].joined);  // the sources' windows move on
  }
  joining = false;
  for (auto& t : senders) t.join();
  for (size_t k = 0; k < kept.size(); k++) {
    SCOPED_TRACE(k);
    std::array<uint8_t, 16> buf{};
    EXPECT_FALSE(kept[k].peer.SendTo(std::vector<uint8_t>{0xee}, *dest));
    (void)kept[k].joined.SetReadDeadline(Now() + 2s);
    auto n = kept[k].joined.Recv(buf);
    EXPECT_TRUE(n.ok() && *n == 1 && buf[0] == 0xee) << "its peer's datagram went elsewhere";
    readAll(kept[k].joined);
  }
  const Time until = Now() + 2s;
  auto allIn = [&] {
    for (int i = 0; i < kSources; i++)
      if (received[i].load() != sent[i].load()) return false;
    return true;
  };
  while (!allIn() && Now() < until) std::this_thread::sleep_for(5ms);
  (void)held->Close();
  reader.join();
  EXPECT_EQ(misattributed.load(), 0) << "a datagram with another source than its sender";
  EXPECT_EQ(leaked.load(), 0) << "another source's datagram read from a joined socket";
  for (int i = 0; i < kSources; i++) {
    SCOPED_TRACE(i);
    EXPECT_GT(sent[i].load(), 0u);
    EXPECT_EQ(sent[i].load() - received[i].load(), 0u) << "lost of " << sent[i].load() << " (" << strays.load() << " strays)";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, JoiningUDPPort,
    ::testing::Values(joinCase{"OneAddress", "127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
                      joinCase{"EveryIPv4Address", "0.0.0.0:0", "127.0.0.1", "127.0.0.1"},
                      joinCase{"EveryAddress", ":0", "::ffff:127.0.0.1", "127.0.0.1"},
                      joinCase{"EveryAddressIPv6", ":0", "::1", "::1"},
                      joinCase{"IPv6Loopback", "[::1]:0", "::1", "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::base
