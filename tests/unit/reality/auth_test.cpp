// The shared REALITY values: known answers from an independent HKDF/HMAC/AES-GCM computation,
// and the sealed session ID's round trip and refusals.
#include "transport/reality_auth.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace halvik::transport {
namespace {

std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Counting(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Inputs of the known-answer checks: shared secret 00..1f, random 40..5f, ticket time 0x65f0a1b2
// with short ID 0123456789abcdef, additional data "halvik hello", Ed25519 key 80..9f.
const std::string kAuthKeyHex = "5e2cb7e3353d112ea8aa6d144ac6051e04fd744edbe6705211ac298fab0494a2";
const std::string kSessionIDHex = "ed5e344ed335abaefd6f4b7b04d3647bb70f92b3904b94d8fe2bce6eeaf7c913";
const std::string kMacHex =
    "404e4daa8af4f40f1f0b0672f8b20a803727433d9bf70bf85eb2c3d2a7699bb2c8ec714c0d8852e14151895beca9965e719571b2f60590913d"
    "64b0074dedfea1";

RealityAuthKey KnownKey() {
  RealityAuthKey k{};
  auto v = Hex(kAuthKeyHex);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

const std::string kAad = "halvik hello";
std::span<const uint8_t> Aad() { return {reinterpret_cast<const uint8_t*>(kAad.data()), kAad.size()}; }

TEST(RealityAuth, KnownAnswers) {
  auto key = DeriveRealityAuthKey(Counting(0x00, 32), Counting(0x40, 32));
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(std::vector<uint8_t>(key->begin(), key->end()), Hex(kAuthKeyHex));

  RealityTicket t{0x65f0a1b2, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  auto id = SealRealitySessionID(KnownKey(), Counting(0x40, 32), Aad(), t);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(std::vector<uint8_t>(id->begin(), id->end()), Hex(kSessionIDHex));

  RealityCertMAC mac = RealityCertificateMAC(KnownKey(), Counting(0x80, 32));
  EXPECT_EQ(std::vector<uint8_t>(mac.begin(), mac.end()), Hex(kMacHex));
}

TEST(RealityAuth, SealedTicketsOpenToWhatWasSealed) {
  struct Case {
    uint32_t time;
    RealityShortID shortID;
  };
  const Case cases[] = {
      {0, {}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1767000000, {0xAB}},
      {1767000001, {0xAB}},
  };
  std::vector<RealitySessionID> ids;
  for (const Case& c : cases) {
    auto id = SealRealitySessionID(KnownKey(), Counting(0x40, 32), Aad(), {c.time, c.shortID});
    ASSERT_TRUE(id.ok());
    auto t = OpenRealitySessionID(KnownKey(), Counting(0x40, 32), Aad(), *id);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->unixTime, c.time);
    EXPECT_EQ(t->shortID, c.shortID);
    for (const auto& earlier : ids) EXPECT_NE(earlier, *id);
    ids.push_back(*id);
  }
}

TEST(RealityAuth, SessionIDRefusesAnyChange) {
  auto id = SealRealitySessionID(KnownKey(), Counting(0x40, 32), Aad(), {1767000000, {0x01}});
  ASSERT_TRUE(id.ok());
  std::vector<uint8_t> aad(Aad().begin(), Aad().end());
  auto random = Counting(0x40, 32);
  struct Case {
    const char* name;
    std::function<void(RealityAuthKey&, std::vector<uint8_t>&, std::vector<uint8_t>&, RealitySessionID&)> change;
  };
  const Case cases[] = {
      {"key", [](auto& k, auto&, auto&, auto&) { k[0] ^= 1; }},
      {"nonce part of random", [](auto&, auto& r, auto&, auto&) { r[31] ^= 1; }},
      {"additional data", [](auto&, auto&, auto& a, auto&) { a[3] ^= 0x80; }},
      {"ciphertext", [](auto&, auto&, auto&, auto& s) { s[5] ^= 1; }},
      {"tag", [](auto&, auto&, auto&, auto& s) { s[31] ^= 1; }},
  };
  for (const Case& c : cases) {
    RealityAuthKey k = KnownKey();
    auto r = random;
    auto a = aad;
    RealitySessionID s = *id;
    c.change(k, r, a, s);
    auto t = OpenRealitySessionID(k, r, a, s);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().text(), "reality: session ID does not open") << c.name;
  }
  // The salt is only the first 20 bytes of the random; the rest only feeds the nonce.
  auto a = DeriveRealityAuthKey(Counting(0, 32), random);
  random[25] ^= 1;
  auto b = DeriveRealityAuthKey(Counting(0, 32), random);
  random[19] ^= 1;
  auto c = DeriveRealityAuthKey(Counting(0, 32), random);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(RealityAuth, WrongLengthsFail) {
  EXPECT_FALSE(DeriveRealityAuthKey(Counting(0, 32), Counting(0, 31)).ok());
  EXPECT_FALSE(SealRealitySessionID(KnownKey(), Counting(0, 12), Aad(), {}).ok());
  auto id = SealRealitySessionID(KnownKey(), Counting(0x40, 32), Aad(), {});
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(OpenRealitySessionID(KnownKey(), Counting(0x40, 32), Aad(), std::span(*id).first(31)).ok());
}

}  // namespace
}  // namespace halvik::transport
