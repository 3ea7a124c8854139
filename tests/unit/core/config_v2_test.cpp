#include "core/config_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64url.h"
#include "base/keys.h"
#include "core/config.h"
#include "token/builtin.h"
#include "token/errors.h"
#include "token/issue.h"

namespace halvik::core {
namespace {

using token::Bytes;
using token::Instant;

Instant At(int64_t unixSeconds) { return Instant(std::chrono::seconds(unixSeconds)); }
constexpr int64_t kExpiry = 4'000'000'000;  // year 2096

template <class T>
T Must(base::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) throw std::runtime_error(r.error().text());
  return std::move(*r);
}
template <class T>
std::string TextOf(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}
std::string TextOf(const base::Error& e) { return e ? e.text() : ""; }

token::Endpoint Ep(std::string addr, std::string transports) {
  token::Endpoint e;
  e.Addr = std::move(addr);
  e.Transports = std::move(transports);
  return e;
}

token::Token SampleToken(uint64_t serial) {
  token::Token t;
  t.Serial = serial;
  t.Expiry = At(kExpiry);
  t.ServerKey = Bytes(32, 0x51);
  t.LogKey = Bytes(32, 0x52);
  token::Endpoint reality = Ep("203.0.113.7:443", " reality , udp,,");
  reality.RealityPub = Bytes(32, 0x53);
  reality.SNIs = {"www.example.com", "second.example"};
  reality.ShortID = Bytes{0x0a, 0x0b, 0x0c};
  reality.UDPPort = 8443;
  t.Endpoints = {reality, Ep("[2001:db8::7]:443", "tcp")};
  return t;
}

// An operator, a client, and a version-2 config of that client with no token yet.
class V2Test : public ::testing::Test {
 protected:
  token::SigningKey op = Must(token::NewSigningKey());
  token::KeyPair client = Must(token::NewKeyPair());
  Config base = [&] {
    Config c;
    c.V = 2;
    c.Name = "work";
    c.Key = base::EncodeBase64URL(client.Private);
    c.Operator = base::EncodeBase64URL(op.Public);
    return c;
  }();

  std::string tokenText(const token::Token& t, const token::SigningKey& signer) {
    return base::EncodeBase64URL(Must(token::IssueToken(t, client.Public, signer)));
  }
  std::string tokenText(const token::Token& t) { return tokenText(t, op); }

  std::string accessText(const token::AccessKey& ak, uint8_t number = 1) {
    const token::Key32* key = token::BuiltinAccessTable().find(1);
    EXPECT_NE(key, nullptr);
    return Must(token::IssueAccessKey(ak, op, number, *key));
  }
  token::AccessKey SampleAccess(std::string sub = "gold") {
    token::AccessKey ak;
    ak.Token = SampleToken(9);
    ak.Sub = std::move(sub);
    for (uint8_t i = 0; i < 16; ++i) ak.Secret.push_back(i);
    return ak;
  }
};

TEST_F(V2Test, FillRebuildsServerTransportsAndEndpoints) {
  Config c = base;
  fill(c, SampleToken(3));
  EXPECT_EQ(c.Serial(), 3u);
  EXPECT_EQ(c.Expiry(), std::chrono::system_clock::time_point(std::chrono::seconds(kExpiry)));
  EXPECT_EQ(c.ServerPub, base::EncodeBase64URL(Bytes(32, 0x51)));
  EXPECT_EQ(c.LogPub, base::EncodeBase64URL(Bytes(32, 0x52)));
  EXPECT_EQ(c.Server, "203.0.113.7:443,[2001:db8::7]:443");
  EXPECT_EQ(c.Transports, "reality,udp,tcp");
  ASSERT_TRUE(c.eps.has_value());
  ASSERT_EQ(c.eps->size(), 2u);
  const endpoint& e = (*c.eps)[0];
  EXPECT_EQ(e.addr, "203.0.113.7:443");
  EXPECT_EQ(e.transports, (std::vector<std::string>{"reality", "udp"}));
  EXPECT_EQ(e.udpPort, 8443);
  EXPECT_EQ(e.realityPub, Bytes(32, 0x53));
  EXPECT_EQ(e.sni, "www.example.com");
  EXPECT_EQ(e.shortID, (std::array<uint8_t, 8>{0x0a, 0x0b, 0x0c, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*c.eps)[1].transports, std::vector<std::string>{"tcp"});
  EXPECT_TRUE((*c.eps)[1].realityPub.empty());
  EXPECT_EQ((*c.eps)[1].sni, "");
}

TEST_F(V2Test, FillWithoutLogKeyOrTransports) {
  token::Token t = SampleToken(1);
  t.LogKey.reset();
  t.Endpoints = {Ep("198.51.100.2:443", " , ")};
  Config c = base;
  c.LogPub = "stale";
  fill(c, t);
  EXPECT_EQ(c.LogPub, "");
  EXPECT_EQ(c.Transports, "udp");
  ASSERT_TRUE(c.eps.has_value());
  EXPECT_TRUE((*c.eps)[0].transports.empty());  // offers every transport
}

TEST_F(V2Test, FarExpiriesAreHeldAtTheClocksEnd) {
  token::Token t = SampleToken(1);
  t.Expiry = At(int64_t{1} << 40);
  Config c = base;
  fill(c, t);
  EXPECT_EQ(c.Expiry(), std::chrono::system_clock::time_point::max());
}

TEST_F(V2Test, URIRoundTripsThroughParseConfig) {
  Config c = Must(ImportToken(base, tokenText(SampleToken(5))));
  const std::string uri = c.URI();
  Config back = Must(ParseConfig(uri));
  EXPECT_EQ(back.V, 2);
  EXPECT_EQ(back.Name, "work");
  EXPECT_EQ(back.Server, c.Server);
  EXPECT_EQ(back.ServerPub, c.ServerPub);
  EXPECT_EQ(back.Transports, c.Transports);
  EXPECT_EQ(back.LogPub, c.LogPub);
  EXPECT_EQ(back.Serial(), 5u);
  ASSERT_TRUE(back.eps.has_value() && c.eps.has_value());
  ASSERT_EQ(back.eps->size(), c.eps->size());
  for (size_t i = 0; i < c.eps->size(); ++i) {
    EXPECT_EQ((*back.eps)[i].addr, (*c.eps)[i].addr);
    EXPECT_EQ((*back.eps)[i].transports, (*c.eps)[i].transports);
    EXPECT_EQ((*back.eps)[i].realityPub, (*c.eps)[i].realityPub);
    EXPECT_EQ((*back.eps)[i].sni, (*c.eps)[i].sni);
    EXPECT_EQ((*back.eps)[i].shortID, (*c.eps)[i].shortID);
    EXPECT_EQ((*back.eps)[i].udpPort, (*c.eps)[i].udpPort);
  }
  EXPECT_EQ(back.URI(), uri);
  auto dials = Must(back.dials(back.Transports));
  EXPECT_EQ(dials.size(), 3u);  // reality and udp at the first address, tcp at the second
}

TEST_F(V2Test, OpenTokenRefusesBadInputsInOrder) {
  const std::string good = tokenText(SampleToken(5));
  auto with = [&](auto change) {
    Config c = base;
    change(c);
    return c;
  };
  const token::KeyPair other = Must(token::NewKeyPair());
  const struct {
    const char* name;
    Config config;
    std::string text;
    std::string err;
  } cases[] = {
      {"no client key", with([](Config& c) { c.Key.clear(); }), good,
       "config: client key, operator key and token are required"},
      {"no operator key", with([](Config& c) { c.Operator.clear(); }), good,
       "config: client key, operator key and token are required"},
      {"no token", base, "", "config: client key, operator key and token are required"},
      {"short client key", with([](Config& c) { c.Key = base::EncodeBase64URL(Bytes(31, 1)); }), good,
       "config: client key: key must be 32 bytes, got 31"},
      {"operator key not base64url", with([](Config& c) { c.Operator = "no*key"; }), good,
       "config: operator key: illegal base64 data at input byte 2"},
      {"token not base64url", base, "abc$", "token: illegal base64 data at input byte 3"},
      {"token of another client", with([&](Config& c) { c.Key = base::EncodeBase64URL(other.Private); }),
       good, "token: not for this client, or damaged"},
  };
  for (const auto& c : cases) {
    Config config = c.config;
    EXPECT_EQ(TextOf(openToken(config, c.text, token::kNoTime)), c.err) << c.name;
  }
}

TEST_F(V2Test, OpenTokenStoresTheCanonicalForm) {
  const std::string text = tokenText(SampleToken(5));
  Config c = base;
  ASSERT_EQ(TextOf(openToken(c, text + "==", token::kNoTime)), "");
  EXPECT_EQ(c.Token, text);
}

TEST_F(V2Test, ImportTokenRules) {
  Config v1;
  v1.V = 1;
  v1.Key = base.Key;
  v1.Server = "192.0.2.1:443";
  v1.ServerPub = base::EncodeBase64URL(Bytes(32, 9));
  Config v1WithOperator = v1;
  v1WithOperator.Operator = base.Operator;
  Config current = Must(ImportToken(base, tokenText(SampleToken(5))));
  token::Token noSNI = SampleToken(6);
  noSNI.Endpoints[0].SNIs.clear();
  token::Token expired = SampleToken(7);
  expired.Expiry = At(1000);
  token::Token noExpiry = SampleToken(8);
  noExpiry.Expiry = Instant{};

  const std::string text6 = tokenText(SampleToken(6));
  std::string pasted = text6;
  pasted.insert(40, "\n  ");
  pasted.insert(10, "\r\n");

  const struct {
    const char* name;
    Config config;
    std::string text;
    std::string err;
    uint64_t serial;
  } cases[] = {
      {"version 1 without an operator key", v1, text6,
       "token: this config has no operator key; import a new config instead", 0},
      {"version 1 with an operator key", v1WithOperator, text6, "", 6},
      {"version 3", [&] { Config c = base; c.V = 3; return c; }(), text6,
       "token: this config has no operator key; import a new config instead", 0},
      {"newer serial", current, text6, "", 6},
      {"same serial", current, tokenText(SampleToken(5)), "", 5},
      {"older serial", current, tokenText(SampleToken(4)), "token: serial 4 is older than the current 5", 0},
      {"pasted across lines", current, pasted, "", 6},
      {"expired", current, tokenText(expired), "token: expired", 0},
      {"without an expiry", current, tokenText(noExpiry), "token: expired", 0},
      {"dial list check", current, tokenText(noSNI), "config: reality needs a site name", 0},
  };
  for (const auto& c : cases) {
    auto got = ImportToken(c.config, c.text);
    EXPECT_EQ(TextOf(got), c.err) << c.name;
    if (!got.ok()) continue;
    EXPECT_EQ(got->V, 2) << c.name;
    EXPECT_EQ(got->Serial(), c.serial) << c.name;
    EXPECT_EQ(got->Server, "203.0.113.7:443,[2001:db8::7]:443") << c.name;
  }
  EXPECT_EQ(Must(ImportToken(current, pasted)).Token, text6);
  EXPECT_EQ(current.Serial(), 5u);  // the config imported into is not changed
}

TEST_F(V2Test, StoredTokensOpenWithoutExpiryChecks) {
  token::Token expired = SampleToken(7);
  expired.Expiry = At(1000);
  Config c = base;
  c.Token = tokenText(expired);
  auto back = ParseConfig(c.URI());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Serial(), 7u);
}

TEST_F(V2Test, DirectoryCertExpiryIsEnforcedOnImportOnly) {
  const token::SigningKey directory = Must(token::NewSigningKey());
  token::Token t = SampleToken(5);
  t.Cert = Must(token::IssueCert(directory.Public, At(1000), op));
  const std::string text = tokenText(t, directory);

  EXPECT_EQ(TextOf(ImportToken(base, text)), "token: directory cert expired");
  EXPECT_EQ(TextOf(ImportToken(base, text, At(999))), "");

  Config stored = base;
  stored.Token = text;
  auto back = ParseConfig(stored.URI());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Serial(), 5u);
}

TEST_F(V2Test, FromAccessKeyMakesAConfigWithAFreshKey) {
  const std::string text = accessText(SampleAccess());
  const std::string operatorKey = base.Operator;
  const std::string forms[] = {text, "  halvik://sub/" + text + "==\n", "halvik://sub/" + text.substr(0, 30) + "\n" + text.substr(30)};
  std::vector<std::string> keys;
  for (const std::string& form : forms) {
    auto c = FromAccessKey(form, operatorKey);
    ASSERT_TRUE(c.ok()) << form << ": " << c.error().text();
    EXPECT_EQ(c->V, 2);
    EXPECT_EQ(c->Name, "Halvik");
    EXPECT_EQ(c->Operator, operatorKey);
    EXPECT_EQ(c->Serial(), 0u);
    EXPECT_EQ(c->Server, "203.0.113.7:443,[2001:db8::7]:443");
    EXPECT_EQ(c->Access.find_first_of(" \n"), std::string::npos);
    EXPECT_TRUE(base::DecodeKey(c->Key).ok());
    keys.push_back(c->Key);
  }
  EXPECT_NE(keys[0], keys[1]);  // every config gets its own client key
}

TEST_F(V2Test, AccessConfigsRoundTripAndTakeAnyToken) {
  Config c = Must(FromAccessKey(accessText(SampleAccess()), base.Operator));
  Config back = Must(ParseConfig(c.URI()));
  EXPECT_EQ(back.Server, c.Server);
  EXPECT_EQ(back.ServerPub, c.ServerPub);
  EXPECT_EQ(back.Transports, c.Transports);
  EXPECT_EQ(back.LogPub, c.LogPub);
  EXPECT_EQ(back.Serial(), 0u);

  // A token issued to the new key: serial 1 is newer than the access key's 0.
  token::KeyPair registered{};
  registered.Private = *base::DecodeKey(back.Key);
  registered.Public = Must(token::x25519Public(registered.Private));
  const std::string tok = base::EncodeBase64URL(Must(token::IssueToken(SampleToken(1), registered.Public, op)));
  Config withToken = Must(ImportToken(back, tok));
  EXPECT_EQ(withToken.Serial(), 1u);
  EXPECT_EQ(Must(ParseConfig(withToken.URI())).Token, tok);
}

TEST_F(V2Test, FromAccessKeyRefusals) {
  token::AccessKey expired = SampleAccess();
  expired.Token.Expiry = At(1000);
  token::AccessKey noSNI = SampleAccess();
  noSNI.Token.Endpoints[0].SNIs.clear();
  const struct {
    const char* name;
    std::string text;
    std::string operatorKey;
    std::string err;
  } cases[] = {
      {"key number 2", accessText(SampleAccess(), 2), base.Operator,
       "token: access key from a newer app; update the app"},
      {"expired", accessText(expired), base.Operator, "token: expired"},
      {"short operator key", accessText(SampleAccess()), base::EncodeBase64URL(Bytes(31, 0)),
       "config: operator key: key must be 32 bytes, got 31"},
      {"another operator", accessText(SampleAccess()),
       base::EncodeBase64URL(Must(token::NewSigningKey()).Public), "token: bad signature"},
      {"dial list check", accessText(noSNI), base.Operator, "config: reality needs a site name"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(FromAccessKey(c.text, c.operatorKey)), c.err) << c.name;
}

TEST_F(V2Test, RegisterRequestIsTheSubscriptionCredential) {
  Config c = Must(FromAccessKey(accessText(SampleAccess("s")), base.Operator));
  // Bytes 0 to 15 in unpadded base64url.
  EXPECT_EQ(Must(RegisterRequest(c)), "s:AAECAwQFBgcICQoLDA0ODw");

  Config noAccess = base;
  EXPECT_EQ(TextOf(RegisterRequest(noAccess)), "token: not for this client, or damaged");
}

}  // namespace
}  // namespace halvik::core
