/*
 * Compares the cryptographic wrappers with published test values and checks that failures leave
 * the OpenSSL error queue empty. The first test runs key agreement, key derivation, signing and
 * sealing on known inputs, where a swapped argument would change the result. The second provokes
 * failures both in single primitives and through the whole token opening, clearing the queue
 * before each one and looking at it afterwards.
 */
#include "token/primitives.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "token/cipher.h"
#include "token/open.h"
#include "unit/token/token_fixture.h"

namespace halvik::token {
namespace {

using testing::Must;
using testing::TextOf;

// Reads two digits at a time; a single digit left at the end is dropped without an error.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Brings a fixed-size key into the same type as the decoded vectors, so the two can be compared.
Bytes bytesOf(const Key32& k) { return Bytes(k.begin(), k.end()); }
// The view borrows the characters, so the string must outlive it; the callers pass literals or a
// named string.
ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Published vectors: both sides of this library share the same wiring, so only outside values
// show that keys, salts and nonces go where the standards put them.
TEST(Primitives, MatchPublishedVectors) {
  // RFC 7748, section 6.1.
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(bytesOf(Must(x25519Public(alice))), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // One side's private key with the other's public key gives the shared secret.
  EXPECT_EQ(bytesOf(Must(x25519(alice, bytesOf(Must(x25519Public(bob)))))),
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

  // RFC 5869, appendix A.1, the first 32 bytes of the output.
  EXPECT_EQ(bytesOf(Must(hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"),
                                    std::string_view("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10)))),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));

  // RFC 8032, section 7.1, test 1 (the empty message).
  const Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
      "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(bytesOf(Must(ed25519Public(seed))), pub);
  // Ed25519 signatures are deterministic, so the complete signature can be compared.
  EXPECT_EQ(Must(ed25519Sign(seed, {})), sig);
  EXPECT_TRUE(ed25519Verify(pub, {}, sig));

  // RFC 8439, section 2.8.2: the tag after the ciphertext.
  Key32 key{};
  // The key bytes run from 0x80 to 0x9f.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const Nonce nonce{0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes sealed = Must(Aead(key).seal(nonce, text(plain), ad));
  ASSERT_EQ(sealed.size(), plain.size() + kTagSize);
  // The ciphertext is not compared by itself: the tag is computed over it and the associated data,
  // so a matching tag vouches for both.
  EXPECT_EQ(Bytes(sealed.end() - kTagSize, sealed.end()), hex("1ae10b594f09e26a7e902ecbd0600691"));
  EXPECT_EQ(Must(Aead(key).open(nonce, sealed, ad)), Bytes(plain.begin(), plain.end()));
}

// OpenSSL keeps its error queue per thread, and an entry left behind could be taken by a later,
// unrelated call for its own failure.
TEST(Primitives, FailuresLeaveNoLibraryErrorsBehind) {
  testing::Keys keys;
  const Bytes zeroPoint(32, 0);
  const Bytes token = Must(IssueToken(testing::SampleToken(), keys.client.Public, keys.op));
  Bytes lowOrder = token;
  // Bytes 1 to 32 hold the ephemeral key. All zeros is a low-order point, which key agreement
  // refuses; the opener must turn that into its general message.
  for (size_t i = 1; i <= 32; ++i) lowOrder.at(i) = 0;
  Bytes tampered = token;
  tampered.back() ^= 1;

  // The calls are wrapped in functions so that they run inside the loop, after the queue is
  // cleared, and not while the table is being built. Verification returns a plain bool, so its row
  // yields "accepted" if the bad signature passes.
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string err;
  } cases[] = {
      {"low-order peer", [&] { return TextOf(x25519(keys.client.Private, zeroPoint)); },
       "x25519: bad input point: low order point"},
      {"token with a low-order ephemeral key",
       [&] { return TextOf(Open(lowOrder, keys.client.Private, keys.op.Public, kNoTime)); },
       "token: not for this client, or damaged"},
      {"tampered token", [&] { return TextOf(Open(tampered, keys.client.Private, keys.op.Public, kNoTime)); },
       "token: not for this client, or damaged"},
      {"bad signature", [&] { return std::string(ed25519Verify(keys.op.Public, text("m"), Bytes(64, 1)) ? "accepted" : ""); }, ""},
  };
  for (const auto& c : cases) {
    ERR_clear_error();
    EXPECT_EQ(c.run(), c.err) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace halvik::token
