#include "helper/ops.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/base64url.h"
#include "core/config.h"
#include "helper/exchange.h"
#include "token/issue.h"

namespace halvik::helper {
namespace {

std::string key(uint8_t seed) { return base::EncodeBase64URL(std::vector<uint8_t>(32, seed)); }

std::string uriOf(const std::string& json) {
  return "halvik://" +
         base::EncodeBase64URL(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

const std::string kGoodURI = uriOf(R"({"v":1,"n":"home","s":"203.0.113.5:443,[2001:db8::1]:443",)"
                                   R"("sp":")" + key(1) + R"(","k":")" + key(2) +
                                   R"(","t":"udp,tcp","acc":"AK"})");

TEST(DoOp, EveryOperationIsRouted) {
  const char* names[] = {"start",   "stop",   "status",    "update", "token",  "access",
                         "register", "referrals", "claim", "places", "set_place", "account",
                         "latest",  "emergency", "id",     "reset_id", "info", "event",
                         "logging", "report"};
  helper h;
  for (const char* name : names) {
    Answer answer = Answer::object();
    request r;
    r.Op = name;
    base::Error err = doOp(h, answer, r);
    EXPECT_FALSE(err.text().starts_with("unknown op")) << name;
    // Until its implementation lands, an operation says so by name.
    if (err.text().ends_with("not implemented yet"))
      EXPECT_EQ(err.text(), std::string(name) + ": not implemented yet");
  }
}

TEST(DoOp, UnknownNamesAreQuoted) {
  struct Case {
    std::string op;
    const char* want;
  };
  const Case cases[] = {
      {"", R"(unknown op "")"},
      {"nope", R"(unknown op "nope")"},
      {"Parse", R"(unknown op "Parse")"},
      {"STOP", R"(unknown op "STOP")"},
      {"parse ", R"(unknown op "parse ")"},
      {"a\"b\\c\n\x01", R"(unknown op "a\"b\\c\n\x01")"},
      {"\xff", R"(unknown op "\xff")"},
  };
  helper h;
  for (const Case& c : cases) {
    Answer answer = Answer::object();
    request r;
    r.Op = c.op;
    base::Error err = doOp(h, answer, r);
    ASSERT_TRUE(err) << c.op;
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(answer.empty());
  }
}

TEST(AnswerLine, OneJSONLinePerRequest) {
  struct Case {
    std::string request;
    std::string want;  // the whole answer line, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"{\"op\":\"nope\"}\n", "{\"err\":\"unknown op \\\"nope\\\"\"}\n"},
      {"{}\n", "{\"err\":\"unknown op \\\"\\\"\"}\n"},
      {"null\n", "{\"err\":\"unknown op \\\"\\\"\"}\n"},
      {"{\"op\":\"nope\"}", "{\"err\":\"unknown op \\\"nope\\\"\"}\n"},
      {"{\"OP\":\"parse\"}\n", "{\"err\":\"not a halvik:// config\"}\n"},
      {"{\"op\":\"parse\",\"uri\":\"http://x\"}\n", "{\"err\":\"not a halvik:// config\"}\n"},
      {"{\"op\":\"parse\",\"uri\":\"" + uriOf(R"({"v":9})") + "\"}",
       "{\"err\":\"config: version 9 is not supported\"}\n"},
      {"{\"op\":\"parse\",\"uri\":\"" + kGoodURI + "\"}\n",
       R"({"config":{"access":"AK","name":"home","server":"203.0.113.5:443,[2001:db8::1]:443",)"
       R"("transports":"udp,tcp"}})"
       "\n"},
      {"{\"op\":5}\n",
       "{\"err\":\"json: cannot unmarshal number into request.op of type string\"}\n"},
      {"[1]\n", "{\"err\":\"json: cannot unmarshal array into request\"}\n"},
      {"garbage\n", "{\"err\":\"json: parse error..."},
      {std::string("{\"op\":\"\xff\"}\n"), "{\"err\":\"json: parse error..."},
  };
  helper h;
  for (const Case& c : cases) {
    std::string got = answerLine(h, c.request);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.request << got;
      EXPECT_TRUE(got.ends_with("\"}\n")) << got;
      EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.request;
    }
  }
}

TEST(AnswerLine, ParseOfAVersionTwoConfigShowsWhatTheTokenFilledIn) {
  auto op = token::NewSigningKey();
  auto client = token::NewKeyPair();
  ASSERT_TRUE(op.ok() && client.ok());
  token::Token t;
  t.Serial = 3;
  t.Expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::hours(24);
  t.ServerKey = token::Bytes(32, 0x51);
  t.Endpoints = {{.Addr = "198.51.100.1:443", .Transports = "tcp"},
                 {.Addr = "[2001:db8::2]:8443", .Transports = " tcp , udp "}};
  auto sealed = token::IssueToken(t, client->Public, *op);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();

  core::Config c;
  c.V = 2;
  c.Name = "v2";
  c.Key = base::EncodeBase64URL(client->Private);
  c.Operator = base::EncodeBase64URL(op->Public);
  c.Token = base::EncodeBase64URL(*sealed);
  helper h;
  EXPECT_EQ(answerLine(h, "{\"op\":\"parse\",\"uri\":\"" + c.URI() + "\"}"),
            R"({"config":{"access":"","name":"v2","server":"198.51.100.1:443,[2001:db8::2]:8443",)"
            R"("transports":"tcp,udp"}})"
            "\n");
}

TEST(AnswerLine, InvalidUTF8InAnErrorIsReplaced) {
  // The JSON reader's message quotes the bad bytes; the answer must stay valid JSON.
  helper h;
  std::string got = answerLine(h, "{\"op\":\"a\xff\xfe\"}");
  auto parsed = base::ParseJSON(got);
  ASSERT_TRUE(parsed.ok()) << got;
  EXPECT_TRUE(parsed->contains("err"));
}

}  // namespace
}  // namespace halvik::helper
