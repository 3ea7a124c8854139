// The Chrome 133 ClientHello: fingerprint, byte layout, GREASE, key shares, the per-connection
// permutation, session ID replacement and the retried hello.
#include "transport/tls/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <set>

#include "unit/tls/ja4.h"
#include "unit/tls/memory_stream.h"
#include "transport/tls/secure_random.h"

namespace halvik::tls {
namespace {

using testing::FromHex;
using testing::HelloFields;
using testing::Ja4;
using testing::SplitHello;
using testing::ToHex;

// A stand-in hybrid share for tests that only look at the layout: random bytes of the right size.
class LayoutOnlyShare : public ClientKeyShare {
 public:
  LayoutOnlyShare() : bytes_(1216) { EXPECT_FALSE(RandomFill(bytes_)); }
  uint16_t group() const override { return kGroupHybrid; }
  ByteView keyExchange() const override { return bytes_; }
  base::Result<Bytes> Finish(ByteView) const override { return base::New("layout-only share"); }

 private:
  Bytes bytes_;
};

HybridShareFactory LayoutOnly() {
  return [] { return base::Result<std::unique_ptr<ClientKeyShare>>(std::make_unique<LayoutOnlyShare>()); };
}

ClientHello Build(const std::string& name, const HybridShareFactory& f = DefaultHybridShareFactory()) {
  auto h = ClientHello::BuildChrome133(name, f);
  EXPECT_TRUE(h.ok()) << h.error().text();
  return std::move(*h);
}

HelloFields Fields(const ClientHello& h) {
  HelloFields f;
  EXPECT_TRUE(SplitHello(h.raw(), f));
  return f;
}

const Bytes& Ext(const HelloFields& f, uint16_t type) {
  static const Bytes none;
  for (const auto& [t, body] : f.extensions)
    if (t == type) return body;
  ADD_FAILURE() << fmt::format("no extension {:#06x}", type);
  return none;
}

TEST(Ja4, ReferenceExample) {
  std::vector<uint16_t> ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                   0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<uint16_t> exts = {0x001b, 0x0000, 0x0033, 0x0010, 0x4469, 0x0017, 0x002d, 0x000d,
                                0x0005, 0x0023, 0x0012, 0x002b, 0xff01, 0x000b, 0x000a, 0x0015};
  std::vector<uint16_t> sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  EXPECT_EQ(testing::Ja4FromLists(0x0304, true, ciphers, exts, sigalgs, "h2"),
            "t13d1516h2_8daaf6152771_e5627efa2ab1");
  EXPECT_EQ(testing::Ja4FromLists(0x0304, true, ciphers, exts, {}, "h2"), "t13d1516h2_8daaf6152771_6d807ffa2a79");
  struct {
    std::string alpn, want;
  } alpns[] = {{"h2", "h2"}, {"http/1.1", "h1"}, {"\xab", "ab"}, {"\x20", "20"}, {"\xab\xcd", "ad"},
               {"\x20\x61", "21"}, {"\x30\xab", "3b"}, {"\x61\x20", "60"}, {"\x30\x31\xab\xcd", "3d"},
               {"\x30\xab\xcd\x31", "01"}, {"", "00"}};
  for (const auto& c : alpns)
    EXPECT_EQ(testing::Ja4FromLists(0x0304, true, ciphers, exts, sigalgs, c.alpn).substr(8, 2), c.want) << c.alpn;
}

TEST(ChromeHello, Ja4MatchesChrome133) {
  struct {
    std::string name, ja4;
  } cases[] = {
      {"www.google.com", "t13d1516h2_8daaf6152771_d8a2da3f94cd"},
      {"example.org.", "t13d1516h2_8daaf6152771_d8a2da3f94cd"},
      {"192.0.2.7", "t13i1515h2_8daaf6152771_d8a2da3f94cd"},
      {"[2001:db8::1]", "t13i1515h2_8daaf6152771_d8a2da3f94cd"},
      {"", "t13i1515h2_8daaf6152771_d8a2da3f94cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ja4(Build(c.name).raw()), c.ja4) << c.name;
}

TEST(ChromeHello, Layout) {
  for (std::string name : {std::string("a.io"), std::string("www.google.com"), std::string(60, 'x') + ".example"}) {
    ClientHello h = Build(name);
    HelloFields f = Fields(h);
    const size_t L = name.size();
    const Bytes& ech = Ext(f, 0xfe0d);
    ASSERT_GE(ech.size(), 42u);
    const size_t P = ech.size() - 42;
    EXPECT_TRUE(P == 144 || P == 176 || P == 208 || P == 240) << P;
    // Handshake message = 4 + 1557 + L + P; the record adds 5 more.
    EXPECT_EQ(h.raw().size(), 1561 + L + P) << name;

    EXPECT_EQ(f.legacyVersion, 0x0303);
    EXPECT_EQ(h.raw()[38], 32);  // session ID length
    ASSERT_EQ(f.ciphers.size(), 16u);
    EXPECT_TRUE(IsGrease(f.ciphers[0]));
    EXPECT_EQ(testing::JoinHex({f.ciphers.begin() + 1, f.ciphers.end()}),
              "1301,1302,1303,c02b,c02f,c02c,c030,cca9,cca8,c013,c014,009c,009d,002f,0035");
    ASSERT_EQ(f.extensions.size(), 18u);

    // GREASE extensions at both ends, different, empty first and one zero byte last.
    EXPECT_TRUE(IsGrease(f.extensions.front().first));
    EXPECT_TRUE(f.extensions.front().second.empty());
    EXPECT_TRUE(IsGrease(f.extensions.back().first));
    EXPECT_EQ(ToHex(f.extensions.back().second), "00");
    EXPECT_NE(f.extensions.front().first, f.extensions.back().first);

    const Bytes& groups = Ext(f, 0x000a);
    ASSERT_EQ(groups.size(), 12u);
    uint16_t greaseGroup = static_cast<uint16_t>(groups[2] << 8 | groups[3]);
    EXPECT_TRUE(IsGrease(greaseGroup));
    EXPECT_EQ(ToHex(ByteView(groups).subspan(4)), "11ec001d00170018");
    EXPECT_EQ(ToHex(ByteView(groups).first(2)), "000a");

    const Bytes& versions = Ext(f, 0x002b);
    ASSERT_EQ(versions.size(), 7u);
    EXPECT_EQ(versions[0], 6);
    EXPECT_TRUE(IsGrease(static_cast<uint16_t>(versions[1] << 8 | versions[2])));
    EXPECT_EQ(ToHex(ByteView(versions).subspan(3)), "03040303");

    std::string host;
    for (char c : name) host += fmt::format("{:02x}", static_cast<unsigned char>(c));
    const std::map<uint16_t, std::string> fixed = {
        {0x0000, fmt::format("{:04x}00{:04x}", L + 3, L) + host},
        {0x0017, ""}, {0xff01, "00"}, {0x000b, "0100"}, {0x0023, ""},
        {0x0010, "000c02683208687474702f312e31"}, {0x0005, "0100000000"},
        {0x000d, "001004030804040105030805050108060601"}, {0x0012, ""},
        {0x002d, "0101"}, {0x001b, "020002"}, {0x44cd, "0003026832"},
    };
    for (const auto& [type, body] : fixed) EXPECT_EQ(ToHex(Ext(f, type)), body) << fmt::format("{:#06x}", type);

    // GREASE ECH: outer, HKDF-SHA256, AES-128-GCM, a config id, a 32-byte enc, the payload.
    EXPECT_EQ(ToHex(ByteView(ech).first(5)), "0000010001");
    EXPECT_EQ(ToHex(ByteView(ech).subspan(6, 2)), "0020");
    EXPECT_EQ(size_t(ech[40] << 8 | ech[41]), P);
  }
}

TEST(ChromeHello, KeyShares) {
  ClientHello h = Build("www.google.com");
  HelloFields f = Fields(h);
  const Bytes& ks = Ext(f, 0x0033);
  ASSERT_EQ(ks.size(), 2u + 5 + 4 + 1216 + 4 + 32);
  EXPECT_EQ(ToHex(ByteView(ks).first(2)), "04ed");
  const Bytes& groups = Ext(f, 0x000a);
  EXPECT_EQ(ToHex(ByteView(ks).subspan(2, 2)), ToHex(ByteView(groups).subspan(2, 2)));  // same GREASE
  EXPECT_EQ(ToHex(ByteView(ks).subspan(4, 3)), "000100");
  EXPECT_EQ(ToHex(ByteView(ks).subspan(7, 4)), "11ec04c0");
  ByteView hybrid = ByteView(ks).subspan(11, 1216);
  EXPECT_EQ(ToHex(ByteView(ks).subspan(11 + 1216, 4)), "001d0020");
  ByteView x25519 = ByteView(ks).subspan(11 + 1216 + 4, 32);

  // The standalone share is the public half of the exposed private key, and a separate key
  // from the hybrid's X25519 part.
  ASSERT_NE(h.x25519(), nullptr);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, h.x25519()->privateKey().data(), 32);
  ASSERT_NE(k, nullptr);
  uint8_t pub[32];
  size_t n = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, pub, &n), 1);
  EVP_PKEY_free(k);
  EXPECT_EQ(ToHex(pub), ToHex(x25519));
  EXPECT_NE(ToHex(hybrid.subspan(1184)), ToHex(x25519));
  ASSERT_NE(h.shareFor(kGroupHybrid), nullptr);
  EXPECT_EQ(ToHex(h.shareFor(kGroupHybrid)->keyExchange()), ToHex(hybrid));
  EXPECT_EQ(ToHex(h.random()), ToHex(h.raw().subspan(6, 32)));
}

// Chrome draws a uniform permutation of the sixteen extensions per connection.
TEST(ChromeHello, PermutationIsUniformBetweenFixedGreaseEnds) {
  constexpr int kRuns = 1000;
  std::set<std::vector<uint16_t>> orders;
  std::map<uint16_t, int> firstSlot, lastSlot;
  std::set<uint16_t> cipherGrease;
  for (int i = 0; i < kRuns; i++) {
    ClientHello h = Build("www.google.com", LayoutOnly());
    HelloFields f = Fields(h);
    ASSERT_EQ(f.extensions.size(), 18u);
    ASSERT_TRUE(IsGrease(f.extensions.front().first));
    ASSERT_TRUE(IsGrease(f.extensions.back().first));
    ASSERT_NE(f.extensions.front().first, f.extensions.back().first);
    std::vector<uint16_t> order;
    for (size_t j = 1; j + 1 < f.extensions.size(); j++) {
      ASSERT_FALSE(IsGrease(f.extensions[j].first));
      order.push_back(f.extensions[j].first);
    }
    orders.insert(order);
    firstSlot[order.front()]++;
    lastSlot[order.back()]++;
    cipherGrease.insert(f.ciphers[0]);
  }
  EXPECT_GE(orders.size(), size_t(kRuns - 5));
  EXPECT_EQ(cipherGrease.size(), 16u);
  // Each extension leads (and ends) about 1/16 of the time: 62.5 of 1000, sd 7.7. The skipped-swap
  // shuffle that some libraries use keeps SNI first 2/17 of the time (118).
  for (uint16_t t : {0x0000, 0xfe0d, 0x0033, 0x44cd}) {
    EXPECT_GE(firstSlot[t], 35) << t;
    EXPECT_LE(firstSlot[t], 92) << t;
    EXPECT_GE(lastSlot[t], 35) << t;
    EXPECT_LE(lastSlot[t], 92) << t;
  }
  EXPECT_EQ(firstSlot.size(), 16u);
}

TEST(ChromeHello, SessionIdReplacement) {
  ClientHello h = Build("www.google.com", LayoutOnly());
  Bytes before(h.raw().begin(), h.raw().end());
  Bytes id(32);
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_FALSE(h.SetSessionID(id));
  ASSERT_EQ(h.raw().size(), before.size());
  for (size_t i = 0; i < before.size(); i++) {
    if (i >= kSessionIdOffset && i < kSessionIdOffset + 32)
      EXPECT_EQ(h.raw()[i], id[i - kSessionIdOffset]);
    else
      EXPECT_EQ(h.raw()[i], before[i]) << i;
  }
  EXPECT_EQ(ToHex(h.sessionId()), ToHex(id));
  for (size_t bad : {0, 31, 33}) {
    Bytes b(bad, 1);
    EXPECT_TRUE(h.SetSessionID(b)) << bad;
  }
  EXPECT_EQ(ToHex(h.sessionId()), ToHex(id));
}

std::vector<uint16_t> Types(const HelloFields& f) {
  std::vector<uint16_t> v;
  for (const auto& e : f.extensions) v.push_back(e.first);
  return v;
}

TEST(ChromeHello, RetryKeepsTheConnectionsLayout) {
  struct {
    uint16_t group;
    std::string cookie;
    size_t shareLen;
  } cases[] = {{kGroupP256, "", 65}, {kGroupP384, "cookie-bytes", 97}, {0, "only-a-cookie", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      ClientHello h = Build("www.google.com", LayoutOnly());
      Bytes id(32, 0x5A);
      ASSERT_FALSE(h.SetSessionID(id));
      HelloFields first = Fields(h);
      Bytes firstRaw(h.raw().begin(), h.raw().end());
      ASSERT_FALSE(h.Retry(c.group, {reinterpret_cast<const uint8_t*>(c.cookie.data()), c.cookie.size()}));
      EXPECT_TRUE(h.retried());
      HelloFields second = Fields(h);
      EXPECT_EQ(ToHex(h.raw().subspan(6, 32)), ToHex(ByteView(firstRaw).subspan(6, 32)));  // random
      EXPECT_EQ(ToHex(h.sessionId()), ToHex(id));
      EXPECT_EQ(ToHex(h.raw().subspan(kSessionIdOffset, 32)), ToHex(id));
      EXPECT_EQ(first.ciphers, second.ciphers);

      std::vector<uint16_t> want = Types(first), got = Types(second);
      if (!c.cookie.empty()) {
        auto at = std::find(got.begin(), got.end(), 0x002c);
        ASSERT_NE(at, got.end());
        EXPECT_EQ(ToHex(Ext(second, 0x002c)), fmt::format("{:04x}", c.cookie.size()) +
                                                 ToHex({reinterpret_cast<const uint8_t*>(c.cookie.data()), c.cookie.size()}));
        got.erase(at);
      }
      EXPECT_EQ(got, want);
      for (uint16_t t : {0xfe0d, 0x000a, 0x002b, 0x0000})
        EXPECT_EQ(ToHex(Ext(second, t)), ToHex(Ext(first, t))) << t;

      const Bytes& ks = Ext(second, 0x0033);
      if (c.group == 0) {
        EXPECT_EQ(ToHex(ks), ToHex(Ext(first, 0x0033)));
      } else {
        ASSERT_EQ(ks.size(), 2 + 4 + c.shareLen);
        EXPECT_EQ(size_t(ks[2] << 8 | ks[3]), c.group);
        EXPECT_EQ(ks[6], 0x04);  // uncompressed point
        EXPECT_NE(h.shareFor(c.group), nullptr);
        EXPECT_EQ(h.shareFor(kGroupHybrid), nullptr);
      }
      EXPECT_TRUE(h.Retry(kGroupP256, {}));  // only one retry
    }();
  }
}

TEST(ChromeHello, ServerNameForSni) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"www.example.com", "www.example.com"}, {"www.example.com.", "www.example.com"},
               {"10.1.2.3", ""}, {"::1", ""}, {"[2001:db8::5]", ""}, {"", ""}, {"localhost", "localhost"}};
  for (const auto& c : cases) EXPECT_EQ(SniHostName(c.in), c.out) << c.in;
  for (std::string bad : {std::string(256, 'a'), std::string("bad name"), std::string("tab\tname")})
    EXPECT_FALSE(ClientHello::BuildChrome133(bad, LayoutOnly()).ok()) << bad;
}

}  // namespace
}  // namespace halvik::tls
