/*
 * Runs a TLS key exchange that joins ML-KEM-768 with X25519 from both ends: a client share is
 * made, a responder turns it into an answer and a secret, and the client's Finish derives the same
 * secret from that answer. One test compares the bytes with a shared JSON example, using given
 * private keys and a given message; another checks agreement between freshly generated shares. The
 * remaining tests alter one input at a time and look for the matching error sentinel. The secret
 * is compared in halves, since its first 32 bytes come from ML-KEM and the rest from X25519.
 */
#include "transport/tls/hybrid_share.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/shared_dir.h"

namespace halvik::tls {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// The '\0' separator tells libcrypto that the digit pairs follow each other directly. The buffer
// gets one byte for two digits, and n, which starts at zero, then sets the final size.
Bytes hex(const json& j) {
  std::string s = j.get<std::string>();
  Bytes out(s.size() / 2);
  size_t n = 0;
  EXPECT_EQ(OPENSSL_hexstr2buf_ex(out.data(), out.size(), &n, s.c_str(), '\0'), 1);
  out.resize(n);
  return out;
}

template <class A>
Bytes bytes(const A& a) {
  return Bytes(a.data(), a.data() + a.size());
}

// A 32-byte field of the example; zeros (and a failure) when it has another length.
std::span<const uint8_t, 32> fixed32(const Bytes& b) {
  // The returned span does not own its bytes, so the fallback has to be static to outlive the
  // call.
  static const std::array<uint8_t, 32> zeros{};
  if (b.size() != 32) {
    ADD_FAILURE() << "field of " << b.size() << " bytes, want 32";
    return zeros;
  }
  // The span borrows from b. When b is a temporary, as in the calls below, the span may be used
  // only within that same full expression.
  return std::span<const uint8_t, 32>(b.data(), 32);
}

// A KeyShareEntry on the wire: group, 16-bit length, key_exchange.
Bytes keyShareEntry(std::span<const uint8_t> keyExchange) {
  Bytes e(4 + keyExchange.size());
  // Both 16-bit fields go out high byte first. A client share of 1184 + 32 = 1216 bytes (0x04c0)
  // gets the length bytes 04 c0, and its key_exchange starts at offset 4.
  e[0] = uint8_t(kGroupX25519MLKEM768 >> 8);
  e[1] = uint8_t(kGroupX25519MLKEM768);
  e[2] = uint8_t(keyExchange.size() >> 8);
  e[3] = uint8_t(keyExchange.size());
  std::copy(keyExchange.begin(), keyExchange.end(), e.begin() + 4);
  return e;
}

TEST(HybridShare, ComposedExample) {
  HALVIK_REQUIRE_SHARED();
  json v = json::parse(testing::readShared("vectors/x25519mlkem768-composed-example.json"));
  const json& client = v["client"];
  const json& server = v["server"];

  // Building the share from given private keys makes its public bytes reproducible, so they can be
  // compared with the example.
  auto share = HybridClientShare::FromKeys(hex(client["mlkem768_decapsulation_key"]),
                                           fixed32(hex(client["x25519_private_key"])));
  ASSERT_TRUE(share.ok()) << share.error().text();
  EXPECT_EQ(bytes(share->KeyExchange()), hex(client["key_exchange"]));
  EXPECT_EQ(keyShareEntry(share->KeyExchange()), hex(client["key_share_entry"]));

  // This variant takes the encapsulation message and the X25519 private key from the caller, which
  // removes the randomness from the answer and from the secret.
  auto answer = RespondToHybridShareWith(share->KeyExchange(),
                                         fixed32(hex(server["mlkem768_encaps_message_m"])),
                                         fixed32(hex(server["x25519_private_key"])));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(bytes(answer->keyExchange), hex(server["key_exchange"]));
  EXPECT_EQ(keyShareEntry(answer->keyExchange), hex(server["key_share_entry"]));
  EXPECT_EQ(bytes(answer->secret), hex(v["shared_secret"]["combined"]));

  // The client gets the example's server share, not the answer computed above, so this half of the
  // exchange is checked independently of the responder.
  auto secret = share->Finish(hex(server["key_exchange"]));
  ASSERT_TRUE(secret.ok()) << secret.error().text();
  EXPECT_EQ(bytes(*secret), hex(v["shared_secret"]["combined"]));
}

TEST(HybridShare, FreshSharesAgree) {
  auto a = HybridClientShare::Generate(), b = HybridClientShare::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(bytes(a->KeyExchange()), bytes(b->KeyExchange()));
  auto answer = RespondToHybridShare(a->KeyExchange());
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  auto secret = a->Finish(answer->keyExchange);
  ASSERT_TRUE(secret.ok()) << secret.error().text();
  EXPECT_EQ(bytes(*secret), bytes(answer->secret));
  // The other client shares neither half of the secret.
  auto wrong = b->Finish(answer->keyExchange);
  // A mismatched client still gets a secret: ML-KEM decapsulation under the wrong key yields a
  // pseudorandom value, and X25519 yields another point. The halves are then compared one by one,
  // because a difference in one would hide agreement in the other.
  ASSERT_TRUE(wrong.ok());
  Bytes w = bytes(*wrong), s = bytes(*secret);
  EXPECT_NE(Bytes(w.begin(), w.begin() + 32), Bytes(s.begin(), s.begin() + 32));
  EXPECT_NE(Bytes(w.begin() + 32, w.end()), Bytes(s.begin() + 32, s.end()));
}

// Server shares that the client must refuse with an illegal_parameter error, and a damaged
// ciphertext, which gives a different secret instead (ML-KEM's implicit rejection).
TEST(HybridShare, ClientChecksTheServerShare) {
  auto share = HybridClientShare::Generate();
  ASSERT_TRUE(share.ok());
  auto answer = RespondToHybridShare(share->KeyExchange());
  ASSERT_TRUE(answer.ok());
  const Bytes good = bytes(answer->keyExchange);
  const size_t x = mlkem768::kCiphertextSize;  // start of the X25519 part

  struct Case {
    const char* name;
    Bytes server;
  };
  // Keeps the valid ciphertext and replaces just the X25519 part. The coordinate is little-endian
  // and the rest is zero-filled, so {1} stands for u = 1 and {} for u = 0.
  auto withX25519 = [&](std::initializer_list<uint8_t> u) {
    Bytes s = good;
    std::fill(s.begin() + x, s.end(), 0);
    std::copy(u.begin(), u.end(), s.begin() + x);
    return s;
  };
  // A correct server share has 1088 + 32 = 1120 bytes, so the client-sized one of 1216 fails on
  // length. The three X25519 points have the right length but lead to an all-zero X25519 result,
  // which TLS 1.3 requires the client to refuse.
  const Case refused[] = {
      {"empty", {}},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", [&] { Bytes s = good; s.push_back(0); return s; }()},
      {"the X25519 part alone", Bytes(good.begin() + x, good.end())},
      {"a client-sized share", Bytes(kHybridClientShareSize)},
      {"X25519 point zero", withX25519({})},
      {"X25519 point one", withX25519({1})},
      // A point of order 8 (RFC 7748 lists the low-order points).
      {"X25519 low-order point", withX25519({0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56,
                                             0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb,
                                             0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49,
                                             0xb8, 0x00})},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    // ASSERT macros return from the enclosing function. Inside this lambda that ends one case, and
    // the loop goes on to the next.
    [&] {
      auto secret = share->Finish(tc.server);
      ASSERT_FALSE(secret.ok());
      EXPECT_TRUE(base::Is(secret.error(), ErrInvalidKeyShare)) << secret.error().text();
      // The queue belongs to the thread and outlives the call, so a leftover entry could be taken
      // for the failure of a later, unrelated libcrypto operation. Peeking does not remove an
      // entry.
      EXPECT_EQ(ERR_peek_error(), 0u) << "libcrypto's error queue left filled";
    }();
  }

  Bytes damaged = good;
  // Byte 10 lies in the ciphertext, well before x. The X25519 half of the secret must therefore
  // stay equal while the ML-KEM half changes.
  damaged[10] ^= 0x01;
  auto secret = share->Finish(damaged);
  ASSERT_TRUE(secret.ok()) << secret.error().text();
  Bytes got = bytes(*secret), want = bytes(answer->secret);
  EXPECT_NE(Bytes(got.begin(), got.begin() + 32), Bytes(want.begin(), want.begin() + 32));
  EXPECT_EQ(Bytes(got.begin() + 32, got.end()), Bytes(want.begin() + 32, want.end()));
}

TEST(HybridShare, ServerChecksTheClientShare) {
  auto share = HybridClientShare::Generate();
  ASSERT_TRUE(share.ok());
  const Bytes good = bytes(share->KeyExchange());
  struct Case {
    const char* name;
    Bytes client;
    // Tells whether the error must also match ML-KEM's own sentinel, beyond the general key share
    // one.
    bool badEncapsKey;
  };
  auto changed = [&](size_t at, std::initializer_list<uint8_t> with) {
    Bytes s = good;
    std::copy(with.begin(), with.end(), s.begin() + at);
    return s;
  };
  // Coefficients are packed as 12-bit little-endian values, two in three bytes. At the start, ff
  // 0f gives 0xf0f's low bits as 0xff + (0xf << 8) = 4095. At the end, just before the 32-byte
  // seed, 10 d0 gives (0x10 >> 4) + (0xd0 << 4) = 3329, the modulus itself and so the smallest
  // value out of range.
  const Case refused[] = {
      {"empty", {}, false},
      {"one byte short", Bytes(good.begin(), good.end() - 1), false},
      {"one byte long", [&] { Bytes s = good; s.push_back(0); return s; }(), false},
      {"the encapsulation key alone", Bytes(good.begin(), good.begin() + mlkem768::kEncapsKeySize), false},
      {"first coefficient 4095", changed(0, {0xff, 0x0f}), true},
      {"last coefficient 3329", changed(mlkem768::kEncapsKeySize - 32 - 2, {0x10, 0xd0}), true},
      {"X25519 point zero",
       [&] { Bytes s = good; std::fill(s.begin() + mlkem768::kEncapsKeySize, s.end(), 0); return s; }(),
       false},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    [&] {
      auto answer = RespondToHybridShare(tc.client);
      ASSERT_FALSE(answer.ok());
      EXPECT_TRUE(base::Is(answer.error(), ErrInvalidKeyShare)) << answer.error().text();
      // Comparing the two booleans checks both directions: a bad coefficient must carry the inner
      // sentinel, and a wrong length or X25519 point must not.
      EXPECT_EQ(base::Is(answer.error(), mlkem768::ErrInvalidEncapsKey), tc.badEncapsKey);
    }();
  }
}

TEST(HybridShare, FromKeysChecksTheDecapsulationKey) {
  auto kp = mlkem768::GenerateKey();
  ASSERT_TRUE(kp.ok());
  // The first byte is 9 and the rest are zero. X25519 clamps its scalar, so a fixed 32-byte value
  // like this will do as a private key.
  const std::array<uint8_t, 32> x25519Private{9};
  Bytes dk = bytes(kp->decapsKey);
  // The untouched key has to be accepted first; otherwise the refusals below would prove nothing
  // about the changes.
  EXPECT_TRUE(HybridClientShare::FromKeys(dk, x25519Private).ok());
  Bytes corrupted = dk;
  corrupted[mlkem768::kEncapsKeyOffset] ^= 1;  // no longer matches its embedded hash
  for (const Bytes& bad : {Bytes(dk.begin(), dk.end() - 1), corrupted}) {
    auto share = HybridClientShare::FromKeys(bad, x25519Private);
    ASSERT_FALSE(share.ok());
    EXPECT_TRUE(base::Is(share.error(), mlkem768::ErrInvalidDecapsKey)) << share.error().text();
  }
}

}  // namespace
}  // namespace halvik::tls
