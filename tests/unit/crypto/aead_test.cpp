// ChaCha20-Poly1305 with the Noise nonce encoding against an independent implementation
// (libsodium's IETF ChaCha20-Poly1305), message after message on one thread: the thread's
// cipher contexts carry each message's nonce over from the last one's state, so a nonce that
// did not reach the cipher, or a message that left state behind, shows up as a difference.
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "crypto/aead.h"
#include "unit/crypto/hex.h"

namespace halvik::crypto {
namespace {

using testing::toHex;

Key keyOf(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 11 + 3 * i);
  return k;
}

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 37);
  return p;
}

std::array<uint8_t, 12> nonceOf(uint64_t n) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

// Ciphertext then tag, by libsodium.
std::vector<uint8_t> referenceSeal(const Key& key, uint64_t n, std::span<const uint8_t> ad,
                                   std::span<const uint8_t> in) {
  static const bool ready = sodium_init() >= 0;
  EXPECT_TRUE(ready);
  std::vector<uint8_t> out(in.size() + aead::tagLen);
  const auto nonce = nonceOf(n);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + in.size(), nullptr,
                                                     in.data(), in.size(), ad.data(), ad.size(),
                                                     nullptr, nonce.data(), key.data());
  return out;
}

struct Message {
  uint64_t number;
  size_t size;
  size_t adSize;
};

// Consecutive numbers as a path sends them, then jumps across each byte of the number; sizes
// around the Poly1305 block and up to a full datagram, with and without associated data.
const Message messages[] = {
    {0, 0, 8},         {1, 1, 8},           {2, 15, 8},          {3, 16, 8},
    {4, 17, 0},        {5, 64, 8},          {6, 1326, 8},        {7, 1326, 8},
    {0x100, 100, 6},   {0x10000, 100, 8},   {1ull << 32, 1200, 8}, {1ull << 40, 33, 8},
    {1ull << 63, 1400, 8}, {~uint64_t{0} - 1, 50, 8}, {8, 0, 0},  {9, 1326, 8},
};

TEST(Aead, SealsWhatTheReferenceSealsMessageAfterMessage) {
  const Key key = keyOf(1);
  for (const auto& m : messages) {
    SCOPED_TRACE(fmt::format("number {:#x} size {} ad {}", m.number, m.size, m.adSize));
    const auto ad = bytesOf(m.adSize, 9);
    const auto in = bytesOf(m.size, uint8_t(m.number));
    std::vector<uint8_t> out(m.size + aead::tagLen);
    aead::seal(key, m.number, ad, in, out.data());
    EXPECT_EQ(toHex(out), toHex(referenceSeal(key, m.number, ad, in)));
  }
}

TEST(Aead, OpensWhatTheReferenceSealsAndRefusesForgeriesBetween) {
  // Every message is first offered with a flipped tag bit, then as sealed: a refusal must leave
  // nothing behind that spoils the next message.
  const Key key = keyOf(2);
  for (const auto& m : messages) {
    SCOPED_TRACE(fmt::format("number {:#x} size {} ad {}", m.number, m.size, m.adSize));
    const auto ad = bytesOf(m.adSize, 4);
    const auto in = bytesOf(m.size, uint8_t(m.number + 1));
    const auto sealed = referenceSeal(key, m.number, ad, in);
    std::vector<uint8_t> out(m.size);

    auto forged = sealed;
    forged.back() ^= 0x20;
    EXPECT_FALSE(aead::open(key, m.number, ad, forged, out.data()));
    EXPECT_FALSE(aead::open(key, m.number + 1, ad, sealed, out.data())) << "wrong nonce opened";

    ASSERT_TRUE(aead::open(key, m.number, ad, sealed, out.data()));
    EXPECT_EQ(toHex(out), toHex(in));
  }
}

TEST(Aead, InPlaceMatchesSeparateBuffers) {
  const Key key = keyOf(3);
  const auto ad = bytesOf(8, 1);
  const auto in = bytesOf(500, 2);
  std::vector<uint8_t> buf(in.size() + aead::tagLen);
  std::copy(in.begin(), in.end(), buf.begin());
  aead::seal(key, 77, ad, std::span(buf).first(in.size()), buf.data());
  EXPECT_EQ(toHex(buf), toHex(referenceSeal(key, 77, ad, in)));
  ASSERT_TRUE(aead::open(key, 77, ad, buf, buf.data()));
  EXPECT_EQ(toHex(std::span(buf).first(in.size())), toHex(in));
}

TEST(Aead, KeysChangingBetweenMessagesOnOneThread) {
  // Several keys in turn, as one thread serves several paths, each with its own numbers.
  const Key keys[] = {keyOf(10), keyOf(20), keyOf(30)};
  const auto ad = bytesOf(8, 3);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const Key& key = keys[i % 3];
    const uint64_t n = uint64_t(i / 3);
    const auto in = bytesOf(40 + i, uint8_t(i));
    std::vector<uint8_t> out(in.size() + aead::tagLen);
    aead::seal(key, n, ad, in, out.data());
    const auto want = referenceSeal(key, n, ad, in);
    EXPECT_EQ(toHex(out), toHex(want));
    std::vector<uint8_t> plain(in.size());
    EXPECT_FALSE(aead::open(keys[(i + 1) % 3], n, ad, want, plain.data())) << "other key opened";
    EXPECT_TRUE(aead::open(key, n, ad, want, plain.data()));
    EXPECT_EQ(toHex(plain), toHex(in));
  }
}

TEST(Aead, ThreadsKeepTheirOwnState) {
  // Threads seal and open interleaved messages under one key at once; each thread's contexts
  // must carry only its own messages' nonces.
  const Key key = keyOf(5);
  constexpr int threads = 4, perThread = 200;
  std::vector<int> good(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const auto ad = bytesOf(8, uint8_t(t));
      for (int i = 0; i < perThread; ++i) {
        const uint64_t n = uint64_t(t) << 32 | uint64_t(i);
        const auto in = bytesOf(64 + (i % 7) * 100, uint8_t(i));
        std::vector<uint8_t> out(in.size() + aead::tagLen), plain(in.size());
        aead::seal(key, n, ad, in, out.data());
        good[t] += out == referenceSeal(key, n, ad, in) &&
                   aead::open(key, n, ad, out, plain.data()) && plain == in;
      }
    });
  for (auto& t : pool) t.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], perThread) << t;
}

}  // namespace
}  // namespace halvik::crypto
