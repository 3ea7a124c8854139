/*
 * Checks how JSON text received from elsewhere gets into an answer without being decoded and
 * written anew. embeddableJSON accepts exactly one JSON value and strips the white space between
 * its tokens, or gives nullopt; Answer::setText then puts such a text beside members set as
 * ordinary values. Numbers and escapes thus keep their spelling.
 */
#include "helper/server_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helper/answer.h"

namespace halvik::helper {
namespace {

TEST(EmbeddableJSON, RemovesWhiteSpaceOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  };
  // The 600 brackets are balanced, so depth alone is what refuses them. Strings with a zero byte
  // pass their length, as construction from a plain literal would stop at the first zero.
  const Case cases[] = {
      {"object across lines", "{\n  \"a\" : 1,\r\n\t\"b\" : [ 1 , 2 ]\n}\n",
       R"({"a":1,"b":[1,2]})"},
      {"numbers keep their digits", "[1.10, 1e3, 12345678901234567890123, -0.0, 2E-7]",
       "[1.10,1e3,12345678901234567890123,-0.0,2E-7]"},
      {"spaces inside strings stay", R"({"k y" : "a  b\t\n"})", R"({"k y":"a  b\t\n"})"},
      {"escaped quote inside a string", R"([ "a\" , b" , "c\\" , 1 ])", R"(["a\" , b","c\\",1])"},
      {"escapes are not rewritten", R"("\u00e9 <&> \/")", R"("\u00e9 <&> \/")"},
      {"scalar", "  true ", "true"},
      {"null", "null", "null"},
      {"empty", "", std::nullopt},
      {"only white space", " \n ", std::nullopt},
      {"truncated", R"({"a":)", std::nullopt},
      {"two values", "1 2", std::nullopt},
      {"trailing garbage", "{} x", std::nullopt},
      {"single quotes", "{'a':1}", std::nullopt},
      {"invalid UTF-8 in a string", "\"\xff\"", std::nullopt},
      {"too deep", std::string(600, '[') + std::string(600, ']'), std::nullopt},
      {"text", "not json", std::nullopt},
      {"a zero byte and more", std::string("1\0\0[1[e3M, ", 12), std::nullopt},
      {"a zero byte at the end", std::string("{}\0", 3), std::nullopt},
      {"a zero byte in a string", std::string("\"a\0b\"", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(embeddableJSON(c.in), c.want);
  }
}

TEST(Answer, MergesTextMembersInKeyOrder) {
  Answer a = Answer::object();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.write(), "{}");
  a["v"] = "0.4.1";
  a.setText("places", "[1.50,2]");
  a["err"] = "x";
  a.setText("account", "{\"n\":1e2}");
  a["kill"] = false;
  EXPECT_TRUE(a.contains("places"));
  EXPECT_TRUE(a.contains("kill"));
  EXPECT_FALSE(a.contains("status"));
  // Members come out sorted by key whichever way and in whichever order they were set, and 1e2 and
  // 1.50 keep their spelling.
  EXPECT_EQ(a.write(),
            R"({"account":{"n":1e2},"err":"x","kill":false,"places":[1.50,2],"v":"0.4.1"})");
  // A member set again replaces the earlier one, whichever kind it was.
  a["places"] = 3;
  a.setText("v", "\"0.5\"");
  // Here places went from text to value and v from value to text, and each key still appears once.
  EXPECT_EQ(a.write(), R"({"account":{"n":1e2},"err":"x","kill":false,"places":3,"v":"0.5"})");
}

}  // namespace
}  // namespace halvik::helper
