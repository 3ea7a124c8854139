// The server's check of a sealed hello, against hellos sealed by the client's own code, and the
// replay filter.
#include "transport/reality_server_auth.h"

#include <gtest/gtest.h>

#include "transport/reality_hello_seal.h"
#include "unit/reality/hello_records.h"

namespace halvik::transport {
namespace {

using testing::ChromeHello;
using testing::NewServerKey;
using testing::ServerKey;

constexpr uint32_t kNow = 1767000000;
const RealityShortID kShort = {0x0a, 0x1b, 0x2c};

TEST(RealityServerAuth, AcceptsOnlyTheRightKeyShortIDAndTime) {
  ServerKey server = NewServerKey(), other = NewServerKey();
  RealityServerKeys keys{server.priv, {{0x99}, kShort}, std::chrono::seconds(120)};
  struct Case {
    const char* name;
    const std::vector<uint8_t>* sealedFor;
    RealityShortID shortID;
    int64_t clientTimeOffset;
    bool accepted;
  };
  const Case cases[] = {
      {"right key, short ID and time", &server.pub, kShort, 0, true},
      {"second short ID of the list", &server.pub, {0x99}, 0, true},
      {"client 120 s behind", &server.pub, kShort, -120, true},
      {"client 120 s ahead", &server.pub, kShort, 120, true},
      {"client 121 s behind", &server.pub, kShort, -121, false},
      {"client 121 s ahead", &server.pub, kShort, 121, false},
      {"another server's key", &other.pub, kShort, 0, false},
      {"unknown short ID", &server.pub, {0x0a, 0x1b}, 0, false},
  };
  for (const Case& c : cases) {
    tls::ClientHello hello = ChromeHello();
    auto clientKey = SealRealityHello(hello, *c.sealedFor, c.shortID, static_cast<uint32_t>(kNow + c.clientTimeOffset));
    ASSERT_TRUE(clientKey.ok()) << clientKey.error().text();
    auto parsed = ParseRealityClientHello(hello.raw());
    ASSERT_TRUE(parsed.ok());
    auto key = AuthenticateRealityHello(*parsed, keys, kNow);
    EXPECT_EQ(key.ok(), c.accepted) << c.name << ": " << (key.ok() ? "accepted" : key.error().text());
    if (key.ok()) EXPECT_EQ(*key, *clientKey) << c.name;
  }
}

TEST(RealityServerAuth, TimeWindowSpansTheWrapOfTheLowBits) {
  ServerKey server = NewServerKey();
  RealityServerKeys keys{server.priv, {kShort}, std::chrono::seconds(60)};
  tls::ClientHello hello = ChromeHello();
  // The client's clock just past a 2^32 boundary, ours just before it.
  ASSERT_TRUE(SealRealityHello(hello, server.pub, kShort, 5).ok());
  auto parsed = ParseRealityClientHello(hello.raw());
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(AuthenticateRealityHello(*parsed, keys, 0xFFFFFFF0u).ok());
  EXPECT_FALSE(AuthenticateRealityHello(*parsed, keys, 0xFFFFFF00u).ok());
}

TEST(RealityServerAuth, AnyChangeToTheHelloFails) {
  ServerKey server = NewServerKey();
  RealityServerKeys keys{server.priv, {kShort}, std::chrono::seconds(120)};
  tls::ClientHello hello = ChromeHello();
  ASSERT_TRUE(SealRealityHello(hello, server.pub, kShort, kNow).ok());
  std::vector<uint8_t> raw(hello.raw().begin(), hello.raw().end());
  // A byte of the random's salt part, of the nonce part, of the session ID, of the cipher
  // suites and the last byte: each is covered by the seal.
  for (size_t at : {size_t(10), size_t(30), size_t(50), size_t(75), raw.size() - 1}) {
    std::vector<uint8_t> m = raw;
    m[at] ^= 0x01;
    auto parsed = ParseRealityClientHello(m);
    if (!parsed.ok()) continue;  // the change broke the structure: refused anyway
    EXPECT_FALSE(AuthenticateRealityHello(*parsed, keys, kNow).ok()) << "byte " << at;
  }
  auto parsed = ParseRealityClientHello(raw);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(AuthenticateRealityHello(*parsed, keys, kNow).ok());
}

TEST(RealityServerAuth, SecondsApartGiveDifferentSessionIDsForOneKeyShare) {
  ServerKey server = NewServerKey();
  tls::ClientHello hello = ChromeHello();
  ASSERT_TRUE(SealRealityHello(hello, server.pub, kShort, kNow).ok());
  std::vector<uint8_t> first(hello.sessionId().begin(), hello.sessionId().end());
  ASSERT_TRUE(SealRealityHello(hello, server.pub, kShort, kNow + 1).ok());
  std::vector<uint8_t> second(hello.sessionId().begin(), hello.sessionId().end());
  EXPECT_NE(first, second);
  ASSERT_TRUE(SealRealityHello(hello, server.pub, kShort, kNow).ok());
  EXPECT_EQ(std::vector<uint8_t>(hello.sessionId().begin(), hello.sessionId().end()), first);
}

TEST(RealityServerAuth, HellosThatCannotCarryTheProof) {
  ServerKey server = NewServerKey();
  RealityServerKeys keys{server.priv, {kShort}, std::chrono::seconds(120)};
  tls::ClientHello hello = ChromeHello();
  ASSERT_TRUE(SealRealityHello(hello, server.pub, kShort, kNow).ok());
  auto parsed = ParseRealityClientHello(hello.raw());
  ASSERT_TRUE(parsed.ok());
  struct Case {
    const char* name;
    std::function<void(RealityClientHello&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"no TLS 1.3", [](auto& h) { h.offersTLS13 = false; }, "reality: hello does not offer TLS 1.3"},
      {"short session ID", [](auto& h) { h.sessionID = h.sessionID.first(16); },
       "reality: hello has no 32-byte session ID"},
      {"no X25519 share", [](auto& h) { h.x25519 = {}; }, "reality: hello has no X25519 key share"},
  };
  for (const Case& c : cases) {
    RealityClientHello h = *parsed;
    c.change(h);
    auto key = AuthenticateRealityHello(h, keys, kNow);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().text(), c.want);
  }
}

TEST(RealityReplayFilter, RefusesASecondUseUntilTheStampExpires) {
  RealityReplayFilter f(std::chrono::seconds(10));
  RealitySessionID a{}, b{};
  a[0] = 1;
  b[0] = 2;
  base::Time t0 = base::Now();
  EXPECT_TRUE(f.FirstUse(a, t0));
  EXPECT_FALSE(f.FirstUse(a, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(f.FirstUse(b, t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(f.FirstUse(a, t0 + std::chrono::seconds(10)));
  // a is forgotten once older than the keep period; b, younger, is still known.
  EXPECT_TRUE(f.FirstUse(a, t0 + std::chrono::seconds(11)));
  EXPECT_FALSE(f.FirstUse(b, t0 + std::chrono::seconds(12)));
}

}  // namespace
}  // namespace halvik::transport
