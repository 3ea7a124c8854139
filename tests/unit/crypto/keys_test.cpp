// X25519 key pairs and shared secrets.
#include <gtest/gtest.h>

#include "base/base64url.h"
#include "crypto/keys.h"
#include "unit/crypto/hex.h"

namespace halvik::crypto {
namespace {

using testing::fromHex;
using testing::fromHexArray;
using testing::toHex;

// RFC 7748, section 6.1.
constexpr char alicePrivate[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr char alicePublic[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr char bobPrivate[] = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr char bobPublic[] = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// The one secret that both directions must reach: Alice's private key with Bob's public key, and
// the reverse.
constexpr char shared[] = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(KeyPairFromPrivate, RFC7748Pairs) {
  struct Case {
    const char* priv;
    const char* pub;
  } cases[] = {{alicePrivate, alicePublic}, {bobPrivate, bobPublic}};
  for (const auto& c : cases) {
    // c is a reference into the array, so the pointer difference is its index; a copy in the loop
    // would break this.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      auto kp = KeyPairFromPrivate(fromHex(c.priv));
      ASSERT_TRUE(kp) << kp.error().text();
      EXPECT_EQ(toHex(kp->Public), c.pub);
      EXPECT_EQ(toHex(kp->Private), c.priv);  // kept as given, not clamped
    }();
  }
}

TEST(KeyPairFromPrivate, WrongLengths) {
  // Both neighbours of 32, plus empty, one byte and double the length. The message has to state
  // the length that was given.
  for (size_t n : {0, 1, 31, 33, 64}) {
    auto kp = KeyPairFromPrivate(std::vector<uint8_t>(n, 7));
    ASSERT_FALSE(kp) << n;
    EXPECT_EQ(kp.error().text(), fmt::format("private key must be 32 bytes, got {}", n));
  }
}

TEST(X25519, SharedSecretBothWays) {
  auto a = x25519(fromHexArray<32>(alicePrivate), fromHexArray<32>(bobPublic));
  auto b = x25519(fromHexArray<32>(bobPrivate), fromHexArray<32>(alicePublic));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(toHex(*a), shared);
  EXPECT_EQ(toHex(*b), shared);
}

TEST(X25519, RFC7748ScalarWithUnclampedBits) {
  // RFC 7748, section 5.2, first vector: the function clamps the scalar itself.
  auto out = x25519(
      fromHexArray<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
      fromHexArray<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(toHex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  // As u-coordinates, 0 and 1 are points of low order. A clamped scalar is a multiple of 8, so the
  // result would be all zeros whichever private key is used, and no secret at all.
  Key zero{}, one{};
  one[0] = 1;
  for (const Key& peer : {zero, one}) {
    auto out = x25519(fromHexArray<32>(alicePrivate), peer);
    ASSERT_FALSE(out) << toHex(peer);
  }
}

TEST(DecodeKey, TextForms) {
  const std::string alice = base::EncodeBase64URL(fromHex(alicePublic));
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
  ASSERT_EQ(alice.size(), 43u);
  auto key = DecodeKey(alice);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(toHex(*key), alicePublic);

  // For text that is not base64url the expected error is taken from the decoder itself, so
  // DecodeKey has to pass that error on unchanged. The "/" case has the right 43 characters and
  // fails on its alphabet alone. The last two decode well, 42 characters to 31 bytes and empty
  // text to 0, and fail on the length.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"padded", alice + "=", base::DecodeBase64URL(alice + "=").error().text()},
      {"standard alphabet", std::string(42, 'A') + "/", base::DecodeBase64URL(std::string(42, 'A') + "/").error().text()},
      {"42 characters", base::EncodeBase64URL(std::vector<uint8_t>(31, 0xC3)), "key must be 32 bytes, got 31"},
      {"empty", "", "key must be 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda confines a failed ASSERT to its own case, so the remaining texts are still tried.
    [&] {
      auto k = DecodeKey(c.text);
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error().text(), c.error) << c.name;
    }();
  }
}

}  // namespace
}  // namespace halvik::crypto
