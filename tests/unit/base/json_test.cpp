/*
 * Checks JSON in both directions: decoding text into the bound members of a struct, the error
 * texts for bad input, the bounds on depth, message size and time, and the exact bytes written.
 * Decoding tests make a Record, bind it through fieldsOf and hand the result to DecodeJSON, which
 * stores into the Record itself. The last test joins the two halves by decoding what the writer
 * produced.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "support/slowdown.h"

namespace halvik::base {
namespace {

struct Record {
  std::string name;
  bool flag = false;
  int64_t num = 0;
};

// The returned fields refer to the members of r, so r has to outlive them. The name given here is
// the one that error texts put before the member, as in "record.num".
JSONFields fieldsOf(Record& r) {
  JSONFields f("record");
  f.String("name", r.name).Bool("flag", r.flag).Int("num", r.num);
  return f;
}

TEST(JSONDecode, FillsMatchingMembers) {
  struct Case {
    const char* text;
    Record want;
  };
  const Case cases[] = {
      {R"({"name":"a","flag":true,"num":-7})", {"a", true, -7}},
      {R"({"NAME":"b","Flag":true,"nUm":9223372036854775807})", {"b", true, INT64_MAX}},
      {R"({"other":[1,{"x":2}],"name":"c"})", {"c", false, 0}},
      {R"({"name":null,"num":null,"flag":null})", {"", false, 0}},
      {R"({"name":"first","NAME":"second"})", {"second", false, 0}},
      {" \t\r\n{\"num\":-9223372036854775808}\n\n", {"", false, INT64_MIN}},
      {"{}", {"", false, 0}},
      {"null", {"", false, 0}},
      {R"({"name":"\u00e9\ud83d\ude00"})", {"\xc3\xa9\xf0\x9f\x98\x80", false, 0}},
  };
  for (const Case& c : cases) {
    Record r;
    Error err = DecodeJSON(c.text, fieldsOf(r));
    EXPECT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(r.name, c.want.name) << c.text;
    EXPECT_EQ(r.flag, c.want.flag) << c.text;
    EXPECT_EQ(r.num, c.want.num) << c.text;
  }
}

TEST(JSONDecode, RejectsMalformedAndMistyped) {
  struct Case {
    std::string text;
    std::string want;  // expected error text, or a prefix of it when it ends in "..."
  };
  // A number with a fraction or exponent is refused for an integer even if its value is whole, so
  // 1e2 is reported as 100.0. Errors name the member as it was bound, so "Name" in the text still
  // gives record.name. Strings with a NUL inside carry an explicit length, because construction
  // from a plain literal would stop at the NUL: 2 bytes for {}, 1 for the NUL and 10 for the
  // second object make 13, with the NUL at byte 3 counted from one.
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into record.name of type string"},
      {R"({"Name":true})", "json: cannot unmarshal bool into record.name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into record.flag of type bool"},
      {R"({"num":1.5})", "json: cannot unmarshal number 1.5 into record.num of type int64"},
      {R"({"num":1e2})", "json: cannot unmarshal number 100.0 into record.num of type int64"},
      {R"({"num":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into record.num of type int64"},
      {R"({"num":"1"})", "json: cannot unmarshal string into record.num of type int64"},
      {R"({"num":[1]})", "json: cannot unmarshal array into record.num of type int64"},
      {"[]", "json: cannot unmarshal array into record"},
      {"\"op\"", "json: cannot unmarshal string into record"},
      {"7", "json: cannot unmarshal number into record"},
      {"", "json: parse error..."},
      {"{", "json: parse error..."},
      {"{\"name\":\"a\"} x", "json: parse error..."},
      {"{\"name\":\"a\"}{}", "json: parse error..."},
      {"{'name':'a'}", "json: parse error..."},
      {"{\"name\":\"\xff\"}", "json: parse error..."},
      {"{\"name\":\"a\tb\"}", "json: parse error..."},
      {std::string("{}\0{\"name\":5}", 13), "json: parse error at byte 3: invalid character NUL"},
      {std::string("{\"name\":\"a\0b\"}", 14), "json: parse error..."},
      {std::string(kMaxJSONDepth + 1, '['), "json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    Record r;
    Error err = DecodeJSON(c.text, fieldsOf(r));
    // Only the first 40 bytes are shown, as the nesting case is longer than the depth limit
    // itself.
    ASSERT_TRUE(err) << c.text.substr(0, 40);
    if (c.want.ends_with("...")) {
      // Dropping the three dots leaves "json: parse error" to compare; the rest of the message is
      // free to vary.
      EXPECT_TRUE(err.text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.text.substr(0, 40) << " -> " << err.text();
      // The JSON library's own exception tag must not show through in the message.
      EXPECT_EQ(err.text().find("[json.exception"), std::string::npos) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want) << c.text.substr(0, 40);
    }
  }
}

TEST(JSONDecode, ParseErrorsDoNotEchoLongInput) {
  struct Case {
    std::string text;
    std::string wantEnd;
  };
  // The first two inputs run to thousands of bytes and must come back cut, ending in dots; the
  // short third one is quoted whole.
  const Case cases[] = {
      {"\"" + std::string(100000, 'a'), "aaa...'"},
      {"[-" + std::string(5000, '1') + "x]", "111...'"},
      {"[1 x", "last read: '1 x'; expected ']'"},
  };
  for (const Case& c : cases) {
    auto v = ParseJSON(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_LT(v.error().text().size(), 250u) << v.error().text();
    EXPECT_TRUE(v.error().text().ends_with(c.wantEnd)) << v.error().text();
  }
}

TEST(JSONDecode, NestingUpToTheLimitIsAccepted) {
  // The outer object is a level too, so kMaxJSONDepth - 1 arrays inside it reach the limit
  // exactly.
  std::string deep = std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']');
  std::string text = "{\"x\":" + deep + ",\"name\":\"deep\"}";
  Record r;
  EXPECT_FALSE(DecodeJSON(text, fieldsOf(r)));
  EXPECT_EQ(r.name, "deep");
}

TEST(JSONDecode, RepeatedKeysKeepTheirFirstPlaceAndTheLastValue) {
  // Objects below and above the size at which the parser indexes their keys.
  for (int members : {3, 40}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    for (int i = 0; i < members; i++) text += fmt::format("\"k{}\":{},", i, i);
    // With 3 members the text holds k0, k1, k2, then k1 and k0 again. The size must stay 3 and the
    // order k0, k1, k2, while the values are the later ones. The object given to k0 repeats a key
    // as well, so the rule is checked one level down.
    text += R"("k1":"again","k0":{"k1":1,"k1":2}})";
    auto v = ParseJSON(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->size(), size_t(members));
    EXPECT_EQ(v->begin().key(), "k0");
    EXPECT_EQ(WriteJSON((*v)["k0"]), R"({"k1":2})");
    EXPECT_EQ((*v)["k1"], "again");
    EXPECT_EQ(std::next(v->begin()).key(), "k1");
    EXPECT_EQ((*v)[fmt::format("k{}", members - 1)], members - 1);
  }
}

TEST(JSONDecode, ManyMembersCostLinearTime) {
  // 80,000 distinct members, the size of a request just under the control socket's limit.
  std::string text = "{";
  // Each member leaves a trailing comma, which the final "NAME" member makes valid. That member
  // also has to be found behind all the unknown ones.
  for (int i = 0; i < 80000; i++) text += fmt::format("\"m{:06}\":{},", i, i);
  text += R"("NAME":"last"})";
  Record r;
  // The clock starts after the text is built, so only the decoding is measured.
  auto start = std::chrono::steady_clock::now();
  Error err = DecodeJSON(text, fieldsOf(r));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r.name, "last");
  // A quadratic parse takes about ten seconds in an optimised build; the bound leaves room for a
  // loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3) * halvik::testing::kSlowdown) << "a quadratic parse takes about ten seconds";
}

TEST(JSONWrite, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The slash and the DEL byte pass unescaped, while <, >, & and the separators U+2028 and U+2029
  // do not. Each byte of an invalid sequence becomes its own U+FFFD: the three bytes of a
  // surrogate half give three of them.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x&y\">", R"("\u003ca href=\"x\u0026y\"\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONWrite, ObjectsKeepTheirContainerOrder) {
  // This type writes members sorted by the bytes of their names, so "Zeta" comes before "config"
  // and the name starting with byte 0xc3 comes last.
  JSON sorted;
  sorted["zeta"] = 1;
  sorted["Zeta"] = true;
  sorted["err"] = "x";
  sorted["\xc3\xa9"] = nullptr;
  sorted["config"] = JSON::object({{"name", ""}, {"access", "a"}});
  EXPECT_EQ(WriteJSON(sorted),
            R"({"Zeta":true,"config":{"access":"a","name":""},"err":"x","zeta":1,)"
            "\"\xc3\xa9\":null}");

  // Members come out as inserted: v, n, k, list, where sorting would give k, list, n, v.
  OrderedJSON ordered;
  ordered["v"] = 1;
  ordered["n"] = "name";
  ordered["k"] = "key";
  ordered["list"] = OrderedJSON::array({-1, 2.5, "s"});
  EXPECT_EQ(WriteJSON(ordered), R"({"v":1,"n":"name","k":"key","list":[-1,2.5,"s"]})");
  EXPECT_EQ(WriteJSON(JSON::object()), "{}");
}

TEST(JSONWrite, ReadsBackWhatItWrites) {
  OrderedJSON v;
  // Mixes characters that the writer escapes in different ways with plain UTF-8; decoding has to
  // undo each of them.
  v["name"] = std::string("line\nbreak <&> \"q\" \x01 \xe2\x80\xa8 \xc3\xa9");
  v["num"] = -42;
  v["flag"] = true;
  Record r;
  ASSERT_FALSE(DecodeJSON(WriteJSON(v), fieldsOf(r)));
  EXPECT_EQ(r.name, v["name"].get<std::string>());
  EXPECT_EQ(r.num, -42);
  EXPECT_TRUE(r.flag);
}

}  // namespace
}  // namespace halvik::base
