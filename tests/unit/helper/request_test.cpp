/*
 * Checks parseRequest, which turns one JSON text into a request or an error starting with "json:
 * ". The tests go from a complete request, through input that is accepted although it is loose or
 * sparse, to input that is refused. They need no helper, since parsing touches no other state.
 */
#include "helper/request.h"

#include <gtest/gtest.h>

namespace halvik::helper {
namespace {

// Each text member has a value of its own, so one read into the wrong field fails the test. The
// negative id shows that the number is signed.
TEST(ParseRequest, ReadsEveryMember) {
  auto r = parseRequest(
      R"({"op":"start","uri":"halvik://x","key":"K","token":"T","transports":"udp,tcp",)"
      R"("kill":true,"iran_direct":true,"on":true,"note":"N","kind":"Ki","text":"Te",)"
      R"("app":"1.2","os":"Win","model":"M","device":"D","replace":"R","id":-42,"place":"P"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Op, "start");
  EXPECT_EQ(r->URI, "halvik://x");
  EXPECT_EQ(r->Key, "K");
  EXPECT_EQ(r->Token, "T");
  EXPECT_EQ(r->Transports, "udp,tcp");
  EXPECT_TRUE(r->Kill);
  EXPECT_TRUE(r->IranDirect);
  EXPECT_TRUE(r->On);
  EXPECT_EQ(r->Note, "N");
  EXPECT_EQ(r->Kind, "Ki");
  EXPECT_EQ(r->Text, "Te");
  EXPECT_EQ(r->App, "1.2");
  EXPECT_EQ(r->OS, "Win");
  EXPECT_EQ(r->Model, "M");
  EXPECT_EQ(r->Device, "D");
  EXPECT_EQ(r->Replace, "R");
  EXPECT_EQ(r->ID, -42);
  EXPECT_EQ(r->Place, "P");
}

TEST(ParseRequest, KeysIgnoreCaseAndUnknownMembersAreSkipped) {
  struct Case {
    const char* text;
    const char* op;
    bool irandirect;
  };
  // A member set to null keeps its default, just like an absent one, and null in place of the
  // object gives a wholly default request. Unknown members may hold nested values.
  const Case cases[] = {
      {R"({"OP":"parse"})", "parse", false},
      {R"({"Op":"parse","IRAN_DIRECT":true})", "parse", true},
      {R"({"op":"stop","future":{"nested":[1,2,3]},"Iran_Direct":false})", "stop", false},
      {"{}", "", false},
      {"null", "", false},
      {" {\"op\":\"x\"}\r\n\t ", "x", false},
      {R"({"op":null,"kill":null})", "", false},
  };
  for (const Case& c : cases) {
    auto r = parseRequest(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->Op, c.op) << c.text;
    EXPECT_EQ(r->IranDirect, c.irandirect) << c.text;
  }
}

TEST(ParseRequest, RejectsWhatIsNotARequest) {
  struct Case {
    const char* text;
    const char* want;  // exact text, or "" when only the "json: " prefix is fixed
  };
  // Values are not converted: "7" is no number and 7.5 is not cut to 7. A text holds exactly one
  // request, so a second object after a newline is refused.
  const Case cases[] = {
      {R"({"op":1})", "json: cannot unmarshal number into request.op of type string"},
      {R"({"kill":"yes"})", "json: cannot unmarshal string into request.kill of type bool"},
      {R"({"id":"7"})", "json: cannot unmarshal string into request.id of type int64"},
      {R"({"id":7.5})", "json: cannot unmarshal number 7.5 into request.id of type int64"},
      {R"(["op"])", "json: cannot unmarshal array into request"},
      {R"("parse")", "json: cannot unmarshal string into request"},
      {"", ""},
      {"{\"op\":\"a\"}\n{\"op\":\"b\"}\n", ""},
      {"{\"op\":\"a\"", ""},
      {"op=parse", ""},
  };
  for (const Case& c : cases) {
    auto r = parseRequest(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Tests the first character, which is the terminating zero when want is empty.
    if (*c.want)
      EXPECT_EQ(r.error().text(), c.want);
    else
      EXPECT_TRUE(r.error().text().starts_with("json: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace halvik::helper
