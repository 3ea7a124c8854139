// A UDP port held by a listener with sharedPort: later binds fail, whatever they ask for, but
// the listener's own connected sockets join it; datagrams that they do not match come to the
// listener.
#include <gtest/gtest.h>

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
    ::testing::Values(bindCase{"PlainOnPlain", false, "127.0.0.1", false},
                      bindCase{"PlainOnShared", true, "127.0.0.1", false},
                      bindCase{"SharedOnShared", true, "127.0.0.1", true},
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

}  // namespace
}  // namespace halvik::base
