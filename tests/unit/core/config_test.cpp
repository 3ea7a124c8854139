#include "core/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64url.h"

namespace halvik::core {
namespace {

std::string key(uint8_t seed) {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(seed + i);
  return base::EncodeBase64URL(k);
}

std::string b64(std::string_view s) {
  return base::EncodeBase64URL(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string uriOf(const std::string& json) { return "halvik://" + b64(json); }

// The JSON inside a URI that the writer produced.
std::string jsonOf(const std::string& uri) {
  EXPECT_TRUE(uri.starts_with("halvik://")) << uri;
  auto raw = base::DecodeBase64URL(std::string_view(uri).substr(9));
  EXPECT_TRUE(raw.ok()) << uri;
  return raw.ok() ? std::string(raw->begin(), raw->end()) : std::string();
}

const std::string kV1 =
    R"({"v":1,"n":"home","s":"203.0.113.5:443","sp":")" + key(1) + R"(","k":")" + key(2) + "\"}";

TEST(ParseConfig, ToleratesPastingNoise) {
  const std::string clean = uriOf(kV1);
  std::string spaced = clean;
  spaced.insert(20, " \t");
  spaced.insert(12, "\r\n");
  spaced.insert(30, "\xc2\xa0");  // no-break space
  const std::string variants[] = {
      clean,
      " \n" + clean + "\n",
      spaced,
      clean + "==",
      clean + "#my server",
      clean + "==#label#with#hashes",
      clean.substr(0, 9) + "\n" + clean.substr(9, 10) + " " + clean.substr(19),
  };
  for (const std::string& text : variants) {
    auto c = ParseConfig(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().text();
    EXPECT_EQ(c->Name, "home");
    EXPECT_EQ(c->Server, "203.0.113.5:443");
    EXPECT_EQ(c->ServerPub, key(1));
    EXPECT_EQ(c->Key, key(2));
    EXPECT_EQ(c->Transports, "udp");
  }
}

TEST(ParseConfig, MalformedURIs) {
  const std::string sp = key(1), k = key(2);
  auto v1 = [&](const std::string& extra) {
    return uriOf(R"({"v":1,"s":"203.0.113.5:443","sp":")" + sp + R"(","k":")" + k + "\"" +
                 extra + "}");
  };
  struct Case {
    std::string uri;
    std::string want;  // the error text, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"", "not a halvik:// config"},
      {"halvik:/", "not a halvik:// config"},
      {"http://x", "not a halvik:// config"},
      {"HALVIK://" + b64(kV1), "not a halvik:// config"},
      {"xhalvik://" + b64(kV1), "not a halvik:// config"},
      {"halvik://", "config: json: parse error..."},
      {"halvik://#" + b64(kV1), "config: json: parse error..."},
      {"halvik://ab!c", "config: illegal base64 data at input byte 2"},
      {"halvik://" + b64(kV1) + "=x", "config: illegal base64 data..."},
      {uriOf("not json"), "config: json: parse error..."},
      {uriOf("[1]"), "config: json: cannot unmarshal array into Config"},
      {uriOf(R"({"v":"1"})"), "config: json: cannot unmarshal string into Config.v of type int64"},
      {uriOf(R"({"v":1,"s":7})"), "config: json: cannot unmarshal number into Config.s of type string"},
      {uriOf("{}"), "config: version 0 is not supported"},
      {uriOf("null"), "config: version 0 is not supported"},
      {uriOf(R"({"v":3})"), "config: version 3 is not supported"},
      {uriOf(R"({"v":-1})"), "config: version -1 is not supported"},
      {uriOf(R"({"v":1,"sp":")" + sp + R"(","k":")" + k + "\"}"),
       "config: server, server key and client key are required"},
      {uriOf(R"({"v":1,"s":"a:1","k":")" + k + "\"}"),
       "config: server, server key and client key are required"},
      {uriOf(R"({"v":1,"s":"a:1","sp":")" + sp + "\"}"),
       "config: server, server key and client key are required"},
      {v1(R"(,"t":"reality","rp":"AAAA","sni":"a.example")"),
       "config: reality key: key must be 32 bytes, got 3"},
      {v1(R"(,"t":"udp,reality","rp":"*","sni":"a.example")"),
       "config: reality key: illegal base64 data at input byte 0"},
      {v1(R"(,"t":"reality","rp":")" + key(3) + R"(","sid":"abc","sni":"a.example")"),
       "config: short ID: short ID \"abc\": want an even number of hex digits, at most 16"},
      {v1(R"(,"t":"reality","rp":")" + key(3) + R"(","sid":"zz")"),
       "config: short ID: encoding/hex: invalid byte: U+007A 'z'"},
      {v1(R"(,"t":"reality","rp":")" + key(3) + "\""), "config: reality needs a site name"},
      {v1(R"(,"t":"udp,quic")"), "config: unknown transport \"quic\""},
      {v1(R"(,"t":"udp,")"), "config: unknown transport \"\""},
      {v1(R"(,"t":"UDP")"), "config: unknown transport \"UDP\""},
      {uriOf(R"({"v":1,"s":"a:1,b:2,c:3","t":"udp,tcp","sp":")" + sp + R"(","k":")" + k + "\"}"),
       "config: 6 transport and address pairs, at most 4"},
      {uriOf(R"({"v":1,"s":"127.0.0.1\u0000evil:1","sp":")" + sp + R"(","k":")" + k + "\"}"),
       "config: server address \"127.0.0.1\\x00evil:1\" has a control character"},
      {uriOf(R"({"v":1,"s":"a:1, b\tc:2","sp":")" + sp + R"(","k":")" + k + "\"}"),
       "config: server address \"b\\tc:2\" has a control character"},
      {uriOf(R"({"v":1,"s":"a\u007f:1","sp":")" + sp + R"(","k":")" + k + "\"}"),
       "config: server address \"a\\x7f:1\" has a control character"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.uri);
    ASSERT_FALSE(got.ok()) << c.uri << " parsed";
    const std::string text = got.error().text();
    if (c.want.ends_with("..."))
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << c.uri << " -> " << text;
    else
      EXPECT_EQ(text, c.want) << c.uri;
  }
}

TEST(ParseConfig, MemberNamesIgnoreCaseAndUnknownOnesAreSkipped) {
  auto c = ParseConfig(uriOf(R"({"V":1,"N":"x","S":"a:1","SP":")" + key(1) + R"(","K":")" +
                             key(2) + R"(","T":"tcp","extra":{"deep":[1,2]},"Up":0})"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Name, "x");
  EXPECT_EQ(c->Transports, "tcp");
}

TEST(ParseConfig, RealityEndpointsCarryKeyAndShortID) {
  auto c = ParseConfig(uriOf(R"({"v":1,"s":"a.example:443, [2001:db8::1]:8443","sp":")" + key(1) +
                             R"(","k":")" + key(2) + R"(","t":"reality","rp":")" + key(9) +
                             R"(","sni":"www.example.com","sid":"A1b2","up":7})"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(c->eps.has_value());
  ASSERT_EQ(c->eps->size(), 2u);
  const std::array<uint8_t, 8> sid{0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  auto rp = base::DecodeBase64URL(key(9));
  for (const endpoint& ep : *c->eps) {
    EXPECT_TRUE(ep.transports.empty());
    EXPECT_EQ(ep.realityPub, *rp);
    EXPECT_EQ(ep.shortID, sid);
    EXPECT_EQ(ep.sni, "www.example.com");
    EXPECT_EQ(ep.udpPort, 7);
  }
  EXPECT_EQ((*c->eps)[0].addr, "a.example:443");
  EXPECT_EQ((*c->eps)[1].addr, "[2001:db8::1]:8443");
}

TEST(ConfigURI, WritesMembersInOrderAndOmitsEmptyOnes) {
  Config full;
  full.V = 1;
  full.Name = "n<&>";
  full.Server = "s";
  full.ServerPub = "sp";
  full.Key = "k";
  full.Transports = "t";
  full.UDPPort = -2;
  full.RealityPub = "rp";
  full.SNI = "sni";
  full.ShortID = "sid";
  full.FakeSNI = "fsni";
  full.FakeTTL = 3;
  full.LogPub = "lp";
  full.Operator = "op";
  full.Token = "tok";
  full.Access = "acc";
  full.serial = 99;
  full.eps = std::vector<endpoint>{{.addr = "x:1"}};
  EXPECT_EQ(jsonOf(full.URI()),
            R"({"v":1,"n":"n\u003c\u0026\u003e","s":"s","sp":"sp","k":"k","t":"t","up":-2,)"
            R"("rp":"rp","sni":"sni","sid":"sid","fsni":"fsni","fttl":3,"lp":"lp","op":"op",)"
            R"("tok":"tok","acc":"acc"})");

  EXPECT_EQ(jsonOf(Config{}.URI()), R"({"v":0,"n":"","k":""})");

  Config v2 = full;
  v2.V = 2;
  EXPECT_EQ(jsonOf(v2.URI()),
            R"({"v":2,"n":"n\u003c\u0026\u003e","k":"k","up":-2,"rp":"rp","sni":"sni",)"
            R"("sid":"sid","fsni":"fsni","fttl":3,"op":"op","tok":"tok","acc":"acc"})");
  const std::string uri = v2.URI();
  EXPECT_EQ(uri.find_first_of("=#+/ \n", 9), std::string::npos) << uri;
}

TEST(ConfigURI, RoundTripsThroughTheReader) {
  const std::string base = R"("sp":")" + key(1) + R"(","k":")" + key(2) + "\"";
  const std::string configs[] = {
      R"({"v":1,"n":"plain","s":"203.0.113.5:443",)" + base + "}",
      R"({"v":1,"n":"","s":"a:1,[::1]:2","t":"tcp,udp","up":5000,)" + base + "}",
      R"({"v":1,"n":"\u00e9 \"q\"","s":"h.example:443",)" + base +
          R"(,"t":"reality,tcp","rp":")" + key(5) +
          R"(","sni":"www.example.com","sid":"0123456789abcdef","fsni":"f.example","fttl":4,)"
          R"("lp":")" + key(6) + R"(","op":")" + key(7) + "\"}",
  };
  for (const std::string& json : configs) {
    auto first = ParseConfig(uriOf(json));
    ASSERT_TRUE(first.ok()) << json << ": " << first.error().text();
    const std::string uri = first->URI();
    auto again = ParseConfig(uri);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->URI(), uri);
    EXPECT_EQ(again->Name, first->Name);
    EXPECT_EQ(again->Server, first->Server);
    EXPECT_EQ(again->Transports, first->Transports);
    EXPECT_EQ(again->UDPPort, first->UDPPort);
    EXPECT_EQ(again->ShortID, first->ShortID);
    EXPECT_EQ(again->FakeTTL, first->FakeTTL);
    EXPECT_EQ(again->LogPub, first->LogPub);
    EXPECT_EQ(again->Operator, first->Operator);
  }
}

TEST(ConfigURI, VersionOneWithoutTransportsWritesUDP) {
  auto c = ParseConfig(uriOf(kV1));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_NE(jsonOf(c->URI()).find(R"("t":"udp")"), std::string::npos) << jsonOf(c->URI());
}

}  // namespace
}  // namespace halvik::core
