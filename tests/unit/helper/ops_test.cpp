/*
 * Drives the helper's request path from its two entry points: doOp takes a request that is already
 * parsed, and answerLine takes the raw text and returns the whole answer line. Token tests make
 * real keys, seal a token with them, put the client key into a config URI, send both through
 * answerLine and parse the URI that comes back. Credentials holds the keys and the token body
 * together, so one test can issue several tokens for the same client. Tests share no helper, and
 * within one test the same helper answers a whole table of requests in order.
 */
#include "helper/ops.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/base64url.h"
#include "core/config.h"
#include "helper/exchange.h"
#include "support/helper_fakes.h"
#include "token/builtin.h"
#include "token/issue.h"

namespace halvik::helper {
namespace {

// A helper on the in-memory host, with fake adapters and engines.
struct fakeHelper {
  // Must stay above h. Members are constructed in declaration order, and the settings for h are
  // built from world; on destruction h goes first, while world still exists.
  testing::fakeWorld world;
  helper h;

  explicit fakeHelper(std::string operatorKey = {}) : h(make(world, std::move(operatorKey))) {}
  // Static because it runs while h is still being constructed, so it takes the world as a
  // parameter. With the default empty operatorKey the helper has no operator key of its own.
  static settings make(testing::fakeWorld& w, std::string operatorKey) {
    settings s = w.make("/nonexistent/halvik-ops-test");
    s.operatorKey = std::move(operatorKey);
    return s;
  }
};

using testing::key;

// Encodes the JSON bytes as they are and checks nothing, so a test can also build a URI that the
// config parser must refuse, such as the one holding {"v":9}.
std::string uriOf(const std::string& json) {
  return "halvik://" +
         base::EncodeBase64URL(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// A version-1 config with two endpoints, one of them a bracketed IPv6 address whose colons must
// not be taken for the port separator. The two keys are needed in the config but do not appear in
// the expected parse answer, which shows access, name, server and transports.
const std::string kGoodURI = uriOf(R"({"v":1,"n":"home","s":"203.0.113.5:443,[2001:db8::1]:443",)"
                                   R"("sp":")" + key(1) + R"(","k":")" + key(2) +
                                   R"(","t":"udp,tcp","acc":"AK"})");

// The requests carry nothing but a name, so an operation may well fail here; what counts is that
// the failure is not "unknown op". One helper serves the list in order, so whatever one operation
// leaves behind is met by the next.
TEST(DoOp, EveryOperationIsRouted) {
  const char* names[] = {"start",   "stop",   "status",    "update", "token",  "access",
                         "register", "referrals", "claim", "places", "set_place", "account",
                         "latest",  "emergency", "id",     "reset_id", "info", "event",
                         "logging", "report"};
  fakeHelper f;
  helper& h = f.h;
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
  // Names match exactly: a capital letter or a trailing blank makes them unknown. The wanted texts
  // are raw strings, so the \n in them is a backslash and a letter. A quote and a backslash gain a
  // backslash, a newline becomes \n, and the bytes 0x01 and 0xff are written as \x01 and \xff.
  const Case cases[] = {
      {"", R"(unknown op "")"},
      {"nope", R"(unknown op "nope")"},
      {"Parse", R"(unknown op "Parse")"},
      {"STOP", R"(unknown op "STOP")"},
      {"parse ", R"(unknown op "parse ")"},
      {"a\"b\\c\n\x01", R"(unknown op "a\"b\\c\n\x01")"},
      {"\xff", R"(unknown op "\xff")"},
  };
  fakeHelper f;
  helper& h = f.h;
  for (const Case& c : cases) {
    Answer answer = Answer::object();
    request r;
    r.Op = c.op;
    base::Error err = doOp(h, answer, r);
    ASSERT_TRUE(err) << c.op;
    EXPECT_EQ(err.text(), c.want);
    // The failure travels in the returned error and leaves the answer object empty; answerLine is
    // the one that shows it as an err member.
    EXPECT_TRUE(answer.empty());
  }
}

TEST(AnswerLine, OneJSONLinePerRequest) {
  struct Case {
    std::string request;
    std::string want;  // the whole answer line, or its beginning when it ends in "..."
  };
  // An empty object and null both count as a request with an empty op. The closing newline of a
  // request is optional, and member names ignore case, so "OP" reaches parse and then fails on the
  // absent uri.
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
  fakeHelper f;
  helper& h = f.h;
  for (const Case& c : cases) {
    std::string got = answerLine(h, c.request);
    // A want ending in "..." is a prefix: the three dots are cut off before comparing. The rest of
    // the line is checked by shape, and its only newline must be the last byte, because a line
    // break inside a parser message would split one answer into two.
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
  // A day ahead, so the token cannot run out while the test runs.
  t.Expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::hours(24);
  t.ServerKey = token::Bytes(32, 0x51);
  t.Endpoints = {{.Addr = "198.51.100.1:443", .Transports = "tcp"},
                 {.Addr = "[2001:db8::2]:8443", .Transports = " tcp , udp "}};
  auto sealed = token::IssueToken(t, client->Public, *op);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();

  // Server and Transports stay unset; both come from the token. The endpoints are joined by a
  // comma in their order. The transports "tcp" and " tcp , udp " are trimmed and merged without
  // repeats, which gives "tcp,udp".
  core::Config c;
  c.V = 2;
  c.Name = "v2";
  c.Key = base::EncodeBase64URL(client->Private);
  c.Operator = base::EncodeBase64URL(op->Public);
  c.Token = base::EncodeBase64URL(*sealed);
  fakeHelper f;
  helper& h = f.h;
  EXPECT_EQ(answerLine(h, "{\"op\":\"parse\",\"uri\":\"" + c.URI() + "\"}"),
            R"({"config":{"access":"","name":"v2","server":"198.51.100.1:443,[2001:db8::2]:8443",)"
            R"("transports":"tcp,udp"}})"
            "\n");
}

TEST(AnswerLine, InvalidUTF8InAnErrorIsReplaced) {
  // The JSON reader's message quotes the bad bytes; the answer must stay valid JSON.
  fakeHelper f;
  helper& h = f.h;
  std::string got = answerLine(h, "{\"op\":\"a\xff\xfe\"}");
  auto parsed = base::ParseJSON(got);
  ASSERT_TRUE(parsed.ok()) << got;
  // Only the presence of err is checked, so the reader's wording may change without breaking this
  // test.
  EXPECT_TRUE(parsed->contains("err"));
}

// A token for client, split by the line breaks and indentation of a pasted text.
std::string pastedAcrossLines(const std::string& text) {
  std::string out;
  // Pieces of at most 20 characters each get a line break, two spaces and a tab: 45 characters
  // make pieces of 20, 20 and 5. The last piece gets them too, so with the leading space there is
  // white space at both ends as well as inside.
  for (size_t i = 0; i < text.size(); i += 20) out += text.substr(i, 20) + "\r\n  \t";
  return " " + out;
}

// Tokens issued from one object are signed by the same operator key and sealed for the same
// client, so a config built from these keys can take any of them.
struct Credentials {
  token::SigningKey op;
  token::KeyPair client;
  token::Token body;

  Credentials() {
    auto o = token::NewSigningKey();
    auto c = token::NewKeyPair();
    EXPECT_TRUE(o.ok() && c.ok());
    op = *o;
    client = *c;
    body.Serial = 7;
    body.Expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                  std::chrono::hours(24);
    body.ServerKey = token::Bytes(32, 0x33);
    body.Endpoints = {{.Addr = "198.51.100.7:443", .Transports = "udp,tcp"}};
  }
  // Works on a copy, so body keeps its serial and one object can give an older and a newer token:
  // tokenText(5) and tokenText() carry serials 5 and 7. A failed issue is recorded with EXPECT and
  // yields an empty string, since ASSERT cannot return from a function that has a result.
  std::string tokenText(uint64_t serial = 7) const {
    token::Token t = body;
    t.Serial = serial;
    auto sealed = token::IssueToken(t, client.Public, op);
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? base::EncodeBase64URL(*sealed) : "";
  }
};

TEST(AnswerLine, TokenPastedAcrossLinesIsImported) {
  Credentials cr;
  // The service's operator key is the one that signs the token. The version-1 config below names
  // no operator, so its import depends on this match.
  fakeHelper f(base::EncodeBase64URL(cr.op.Public));
  helper& h = f.h;
  const std::string tok = cr.tokenText();

  core::Config v2;
  v2.V = 2;
  v2.Name = "mine";
  v2.Key = base::EncodeBase64URL(cr.client.Private);
  v2.Operator = h.set.operatorKey;
  v2.Token = cr.tokenText(5);  // an older token, replaced by the import
  // A version-1 config without an operator key takes the service's own.
  core::Config v1;
  v1.V = 1;
  v1.Name = "old";
  v1.Server = "203.0.113.9:443";
  v1.ServerPub = key(4);
  v1.Key = v2.Key;
  v1.Transports = "udp";

  for (const core::Config& c : {v2, v1}) {
    SCOPED_TRACE(c.Name);
    base::JSON req = {{"op", "token"}, {"uri", c.URI()}, {"token", pastedAcrossLines(tok)}};
    auto got = base::ParseJSON(answerLine(h, base::WriteJSON(req)));
    // Records the failure and goes on, where ASSERT would leave the test and skip the other
    // config.
    if (!got.ok() || !got->contains("uri")) {
      ADD_FAILURE() << (got.ok() ? got->dump() : got.error().text());
      continue;
    }
    EXPECT_FALSE(got->contains("err"));
    auto next = core::ParseConfig((*got)["uri"].get<std::string>());
    if (!next.ok()) {
      ADD_FAILURE() << next.error().text();
      continue;
    }
    // Compared with the unbroken text: the white space of the pasted form must be gone from the
    // stored token.
    EXPECT_EQ(next->Token, tok);
    EXPECT_EQ(next->Serial(), 7u);
    EXPECT_EQ(next->Server, "198.51.100.7:443");
    EXPECT_EQ(next->Name, c.Name);
  }

  // Without the service's operator key a version-1 config cannot take a token.
  fakeHelper without;
  base::JSON req = {{"op", "token"}, {"uri", v1.URI()}, {"token", tok}};
  EXPECT_EQ(answerLine(without.h, base::WriteJSON(req)),
            R"({"err":"token: this config has no operator key; import a new config instead"})"
            "\n");
}

TEST(AnswerLine, TokenAndAccessFailuresAreErrors) {
  Credentials cr;
  fakeHelper f(base::EncodeBase64URL(cr.op.Public));
  helper& h = f.h;
  core::Config other;
  other.V = 2;
  other.Key = base::EncodeBase64URL(cr.client.Private);
  other.Operator = key(9);  // not the key that signed the token
  // In order: a URI that is no config, a token that is not base64url, a token signed by another
  // operator, an empty access key, and an access key of 5000 legal characters.
  const std::string cases[] = {
      base::WriteJSON(base::JSON{{"op", "token"}, {"uri", "nope"}, {"token", cr.tokenText()}}),
      base::WriteJSON(base::JSON{{"op", "token"}, {"uri", other.URI()}, {"token", "!!"}}),
      base::WriteJSON(base::JSON{{"op", "token"}, {"uri", other.URI()}, {"token", cr.tokenText()}}),
      base::WriteJSON(base::JSON{{"op", "access"}, {"key", ""}}),
      base::WriteJSON(base::JSON{{"op", "access"}, {"key", std::string(5000, 'A')}}),
  };
  for (const std::string& req : cases) {
    SCOPED_TRACE(req.substr(0, 80));
    auto got = base::ParseJSON(answerLine(h, req));
    // A size of 1 means err stands alone, so a failed import cannot also hand back a uri. The ok()
    // test has to come first, as got may be read only when parsing succeeded.
    EXPECT_TRUE(got.ok() && got->size() == 1 && got->contains("err") &&
                !(*got)["err"].get<std::string>().empty())
        << (got.ok() ? got->dump() : got.error().text());
  }
}

TEST(AnswerLine, AccessKeyPastedAcrossLinesMakesAConfig) {
  Credentials cr;
  fakeHelper f(base::EncodeBase64URL(cr.op.Public));
  helper& h = f.h;
  const token::Key32* tableKey = token::BuiltinAccessTable().find(1);
  ASSERT_NE(tableKey, nullptr);
  token::AccessKey ak{.Token = cr.body, .Sub = "sub-1", .Secret = token::Bytes(16, 0x44)};
  // The number passed here must be the one tableKey was found under, 1 in both places.
  auto text = token::IssueAccessKey(ak, cr.op, 1, *tableKey);
  ASSERT_TRUE(text.ok()) << text.error().text();
  for (const std::string& pasted :
       {pastedAcrossLines(*text), "halvik://sub/" + *text, pastedAcrossLines("halvik://sub/" + *text)}) {
    base::JSON req = {{"op", "access"}, {"key", pasted}};
    auto got = base::ParseJSON(answerLine(h, base::WriteJSON(req)));
    if (!got.ok() || !got->contains("uri")) {
      ADD_FAILURE() << (got.ok() ? got->dump() : got.error().text());
      continue;
    }
    auto c = core::ParseConfig((*got)["uri"].get<std::string>());
    if (!c.ok()) {
      ADD_FAILURE() << c.error().text();
      continue;
    }
    EXPECT_EQ(c->Server, "198.51.100.7:443");
    EXPECT_EQ(c->Operator, h.set.operatorKey);
    EXPECT_FALSE(c->Access.empty());
  }
}

}  // namespace
}  // namespace halvik::helper
