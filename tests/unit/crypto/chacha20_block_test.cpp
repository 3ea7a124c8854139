// Every form of the ChaCha20 block built for this processor, against RFC 8439, against OpenSSL's
// ChaCha20 and against the portable form.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "crypto/chacha20_block.h"
#include "unit/crypto/hex.h"

namespace halvik::crypto {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace, so this overload stands outside the one below. Without it a failing case would be
// printed in GoogleTest's default form and not by the form's name.
void PrintTo(const chacha20BlockForm& form, std::ostream* os) { *os << form.name; }

namespace {

using testing::fromHexArray;
using testing::toHex;

class ChaCha20BlockForm : public ::testing::TestWithParam<chacha20BlockForm> {};

TEST_P(ChaCha20BlockForm, RFC8439Vectors) {
  // RFC 8439, section 2.3.2 and appendix A.1.
  struct Case {
    const char* where;
    const char* key;
    uint32_t counter;
    const char* nonce;
    // The 64 bytes of the block in output order as 128 lowercase digits, the way toHex writes
    // them, and not as sixteen 32-bit words.
    const char* block;
  } cases[] = {
      {"2.3.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1,
       "000000090000004a00000000",
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {"A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000", 0,
       "000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000", 1,
       "000000000000000000000000",
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {"A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001", 1,
       "000000000000000000000000",
       "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
       "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
      {"A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000", 2,
       "000000000000000000000000",
       "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
       "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
      {"A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000", 0,
       "000000000000000000000002",
       "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
       "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
  };
  // GetParam() is one built form, so the whole table runs again for each form. The counter goes in
  // as an integer and the nonce as its 12 bytes, so the form itself has to place both in the
  // state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(toHex(GetParam().fn(fromHexArray<32>(c.key), c.counter, fromHexArray<12>(c.nonce))),
              c.block);
  }
}

// Gets the block as keystream: encrypting 64 zero bytes leaves the keystream itself in the output.
std::array<uint8_t, 64> opensslBlock(const Key& key, uint32_t counter,
                                     const std::array<uint8_t, 12>& nonce) {
  // OpenSSL takes a 16-byte IV for ChaCha20: the 32-bit block counter in little-endian order, then
  // the 12-byte nonce. Counter 0x80000000 becomes 00 00 00 80. A big-endian counter here would
  // still agree for 0 and 0xFFFFFFFF and differ for 1.
  std::array<uint8_t, 16> iv;
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  std::array<uint8_t, 64> out{};
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  // Input and output are the same buffer, which holds zeros only because of its {} initializer.
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, out.data(), int(out.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST_P(ChaCha20BlockForm, MatchesOpenSSL) {
  // The ends of the counter's range and both sides of its top bit, where a signed or widened
  // counter in a form would show.
  const uint32_t counters[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (uint32_t counter : counters)
    for (uint8_t seed : {0, 0x55, 0xFF}) {
      Key key;
      std::array<uint8_t, 12> nonce;
      // Sums wrap to a byte: seed 0x55 gives 255 for the first key byte and 255 + 29 = 284, so 28,
      // for the second.
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 3 + i * 29);
      for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(seed ^ (i * 71));
      EXPECT_EQ(toHex(GetParam().fn(key, counter, nonce)), toHex(opensslBlock(key, counter, nonce)))
          << counter << " " << int(seed);
    }
}

// Random keys, counters and nonces, every byte of each drawn: a lane or word out of place in a
// SIMD form shows up here even where the vectors above happen to have zeros.
TEST_P(ChaCha20BlockForm, MatchesThePortableFormOnRandomInputs) {
  // The fixed seed draws the same 5000 inputs on each run and for each form, so a reported
  // mismatch can be repeated.
  std::mt19937_64 rng(0x5eed0c4a);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  int mismatches = 0;
  for (int i = 0; i < 5000; ++i) {
    Key key;
    std::array<uint8_t, 12> nonce;
    for (auto& b : key) b = byte();
    for (auto& b : nonce) b = byte();
    const uint32_t counter = static_cast<uint32_t>(rng());
    // The increment runs only when the blocks differ, since && stops at the first false operand.
    // The first three mismatches print their inputs; later ones are just counted, so a broken form
    // does not flood the log.
    if (GetParam().fn(key, counter, nonce) != chacha20BlockPortable(key, counter, nonce) &&
        ++mismatches <= 3)
      ADD_FAILURE() << "key " << toHex(key) << " counter " << counter << " nonce " << toHex(nonce);
  }
  EXPECT_EQ(mismatches, 0);
}

// Begin and end come from separate calls, so chacha20BlockForms() has to give the same sequence
// both times. The form's name becomes part of the test name, for which GoogleTest wants unique
// names of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Built, ChaCha20BlockForm, ::testing::ValuesIn(chacha20BlockForms().begin(),
                                                                        chacha20BlockForms().end()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChaCha20Block, TheChosenFormAgreesWithThePortableOne) {
  // The block that header protection calls.
  const Key key = fromHexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = fromHexArray<12>("000000090000004a00000000");
  // Has to stop the test when the list is empty, because front() on the next line needs an
  // element.
  ASSERT_FALSE(chacha20BlockForms().empty());
  EXPECT_STREQ(chacha20BlockForms().front().name, "portable");
  EXPECT_EQ(toHex(chacha20Block(key, 1, nonce)), toHex(chacha20BlockPortable(key, 1, nonce)));
}

}  // namespace
}  // namespace halvik::crypto
