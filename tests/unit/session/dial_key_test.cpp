// Which dials share a keeper.
#include "session/dial_key.h"

#include <gtest/gtest.h>

namespace halvik::session {
namespace {

TEST(DialKey, EqualSettingsShareAKey) {
  transport::UDP a;
  a.Addr = "198.51.100.7:443";
  transport::UDP sameAsA = a;
  transport::UDP otherPort = a;
  otherPort.Addr = "198.51.100.7:444";
  transport::UDP otherRace = a;
  otherRace.Race = 5;
  transport::TCP tcp;
  tcp.Addr = a.Addr;
  transport::Reality r1;
  r1.Addr = a.Addr;
  r1.ServerName = "www.example.com";
  r1.PublicKey = transport::Bytes(32, 1);
  transport::Reality r2 = r1;
  r2.ShortID[0] = 0xab;
  transport::Reality r3 = r1;
  r3.Fake = std::make_shared<transport::Fake>(transport::Fake{"cdn.example.com", 60});

  EXPECT_EQ(dialKey(a, "udp"), dialKey(sameAsA, "udp"));
  struct Case {
    const char* name;
    std::string x, y;
  } differ[] = {
      {"label", dialKey(a, "udp"), dialKey(a, "udp6")},
      {"address", dialKey(a, "udp"), dialKey(otherPort, "udp")},
      {"race", dialKey(a, "udp"), dialKey(otherRace, "udp")},
      {"type", dialKey(a, "x"), dialKey(tcp, "x")},
      {"short id", dialKey(r1, "reality"), dialKey(r2, "reality")},
      {"fake mode", dialKey(r1, "reality"), dialKey(r3, "reality")},
  };
  for (const auto& c : differ) EXPECT_NE(c.x, c.y) << c.name;
  EXPECT_EQ(dialKey(a, "udp").rfind("udp ", 0), 0u);
}

}  // namespace
}  // namespace halvik::session
