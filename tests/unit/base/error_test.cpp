/*
 * Checks that errors keep their identity when they are wrapped or joined, how their texts are put
 * together, and that a Result carries either a value or an error. An empty Error means success, so
 * testing an error for truth asks whether something failed.
 */
#include "base/error.h"
#include "base/result.h"

#include <gtest/gtest.h>

namespace halvik::base {
namespace {

struct CodeError : ErrorImpl {
  explicit CodeError(int c) : code(c) {}
  int code;
  std::string text() const override { return "code " + std::to_string(code); }
};

TEST(Error, NoErrorPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "<nil>");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, WrappingKeepsCauseTestable) {
  const Error sentinel = New("malformed frame");
  Error inner = Errorf("read header: {}", sentinel);
  Error outer = Errorf("config: {}", inner);
  EXPECT_EQ(outer.text(), "config: read header: malformed frame");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_FALSE(Is(outer, New("malformed frame")));  // same text, other identity

  // The typed error sits one level down, so As has to look through the wrapping. The chain under
  // outer holds no CodeError, so the same search there ends in null.
  Error typed = Errorf("stream: {}", Make<CodeError>(7));
  ASSERT_NE(As<CodeError>(typed), nullptr);
  EXPECT_EQ(As<CodeError>(typed)->code, 7);
  EXPECT_EQ(As<CodeError>(outer), nullptr);
}

TEST(Error, JoinedOnePerLineAndSkipsEmpty) {
  Error a = New("udp 1.2.3.4:443: i/o timeout");
  Error b = Errorf("tcp 1.2.3.4:443: {}", ErrUnexpectedEOF);
  // The empty entry in the middle adds no blank line, and joining nothing but empty errors gives
  // an empty error again.
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.text(), "udp 1.2.3.4:443: i/o timeout\ntcp 1.2.3.4:443: unexpected EOF");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, ErrUnexpectedEOF));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, ErrnoText) {
  EXPECT_EQ(Errno(ECONNREFUSED, "dial").text(), "dial: connection refused");
  ASSERT_NE(As<SysError>(Errno(EPIPE)), nullptr);
  EXPECT_EQ(As<SysError>(Errno(EPIPE))->code(), EPIPE);
}

TEST(Result, ValueOrError) {
  Result<int> good = 5;
  Result<int> bad = New("nope");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
}

}  // namespace
}  // namespace halvik::base
