// The ChaCha20 block function against RFC 8439 and against OpenSSL's ChaCha20.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/chacha20_block.h"
#include "unit/crypto/hex.h"

namespace halvik::crypto {
namespace {

using testing::fromHexArray;
using testing::toHex;

TEST(ChaCha20Block, RFC8439BlockVector) {
  // RFC 8439, section 2.3.2.
  auto key = fromHexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = fromHexArray<12>("000000090000004a00000000");
  EXPECT_EQ(toHex(chacha20Block(key, 1, nonce)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

std::array<uint8_t, 64> opensslBlock(const Key& key, uint32_t counter,
                                     const std::array<uint8_t, 12>& nonce) {
  std::array<uint8_t, 16> iv;
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  std::array<uint8_t, 64> out{};
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, out.data(), int(out.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(ChaCha20Block, MatchesOpenSSL) {
  const uint32_t counters[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (uint32_t counter : counters)
    for (uint8_t seed : {0, 0x55, 0xFF}) {
      Key key;
      std::array<uint8_t, 12> nonce;
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 3 + i * 29);
      for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(seed ^ (i * 71));
      EXPECT_EQ(toHex(chacha20Block(key, counter, nonce)), toHex(opensslBlock(key, counter, nonce)))
          << counter << " " << int(seed);
    }
}

}  // namespace
}  // namespace halvik::crypto
