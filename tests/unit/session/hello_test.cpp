// The hello: its byte format in both roles, the padding and every parse failure.
#include <gtest/gtest.h>

#include "session/hello.h"

namespace halvik::session {
namespace {

using Bytes = std::vector<uint8_t>;

hello sample(uint8_t mode, bool pathKeys) {
  hello h;
  h.window = 8 << 20;
  h.mode = mode;
  for (size_t i = 0; i < h.id.size(); ++i) h.id[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < h.secret.size(); ++i) h.secret[i] = static_cast<uint8_t>(0x10 + i);
  h.pathKeys = pathKeys;
  return h;
}

TEST(Hello, ClientNewSessionBytesAndPadding) {
  const Bytes head = {0x00, 0x02, 0x80, 0x80, 0x80, 0x04};
  size_t shortest = SIZE_MAX, longest = 0;
  for (int i = 0; i < 2000; ++i) {
    hello h;
    h.window = 8 << 20;
    Bytes b = h.encode(false);
    ASSERT_GE(b.size(), head.size());
    ASSERT_LE(b.size(), head.size() + maxClientHelloPadding);
    ASSERT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
    ASSERT_TRUE(std::all_of(b.begin() + head.size(), b.end(), [](uint8_t c) { return c == 0; }));
    shortest = std::min(shortest, b.size() - head.size());
    longest = std::max(longest, b.size() - head.size());
  }
  // A uniform count over 0..900 spreads over the whole range.
  EXPECT_LT(shortest, 100u);
  EXPECT_GT(longest, 800u);
}

TEST(Hello, ServerPaddingStaysWithinItsBound) {
  size_t longest = 0;
  for (int i = 0; i < 2000; ++i) {
    Bytes b = sample(modeNew, false).encode(true);
    ASSERT_GE(b.size(), 6u + 48u);
    ASSERT_LE(b.size(), 6u + 48u + maxServerHelloPadding);
    longest = std::max(longest, b.size() - 54);
  }
  EXPECT_GT(longest, 500u);
}

TEST(Hello, RoundTripsInBothRoles) {
  struct Case {
    bool server;
    uint8_t mode;
    bool pathKeys;
    bool carriesSession;
  } cases[] = {
      {false, modeNew, false, false}, {false, modeJoin, false, true},
      {false, modeJoin, true, true},  {true, modeNew, false, true},
      {true, modeNew, true, true},    {true, modeJoin, true, false},
      {true, 7, false, false},        {false, 7, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("server {} mode {} pathKeys {}", c.server, c.mode, c.pathKeys));
    [&] {
      const hello h = sample(c.mode, c.pathKeys);
      Bytes b = h.encode(c.server);
      hello want = h;
      if (!c.carriesSession) {
        want.id = {};
        want.secret = {};
      }
      auto got = parseHello(b, c.server);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, want);
      // The session block alone decides the length before the flag and padding.
      const size_t fixed = 6 + (c.carriesSession ? 48 : 0) + (c.pathKeys ? 1 : 0);
      EXPECT_GE(b.size(), fixed);
      if (c.pathKeys) {
        EXPECT_EQ(b[fixed - 1], 0x01);
      }
    }();
  }
}

TEST(Hello, ServerAcceptFlagByte) {
  const Bytes head = {0x00, 0x02, 0x80, 0x01};  // mode 0, window 128
  struct Case {
    const char* name;
    size_t sessionBytes;
    Bytes tail;
    bool ok;
    bool pathKeys;
  } cases[] = {
      {"exactly 48 bytes", 48, {}, true, false},
      {"48 and the flag", 48, {0x01}, true, true},
      {"48 and padding", 48, {0x00, 0x00, 0x00}, true, false},
      {"48 and an odd byte", 48, {0x03, 0x00}, true, true},
      {"48 and an even byte", 48, {0x02}, true, false},
      {"47 bytes", 47, {}, false, false},
      {"none", 0, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      Bytes b = head;
      for (size_t i = 0; i < c.sessionBytes; ++i) b.push_back(static_cast<uint8_t>(i + 1));
      b.insert(b.end(), c.tail.begin(), c.tail.end());
      auto h = parseHello(b, true);
      ASSERT_EQ(h.ok(), c.ok) << c.name;
      if (!c.ok) {
        EXPECT_TRUE(base::Is(h.error(), errBadHello)) << c.name;
        EXPECT_EQ(h.error().text(), "bad hello");
        return;
      }
      EXPECT_EQ(h->window, 128u) << c.name;
      EXPECT_EQ(h->id[0], 1) << c.name;
      EXPECT_EQ(h->secret[31], 48) << c.name;
      EXPECT_EQ(h->pathKeys, c.pathKeys) << c.name;
    }();
  }
}

TEST(Hello, Failures) {
  Bytes joinShort = {0x01, 0x02, 0x05};
  joinShort.resize(joinShort.size() + 47);
  struct Case {
    const char* name;
    Bytes bytes;
    bool fromServer;
    const char* text;
  } cases[] = {
      {"empty", {}, true, "unsupported peer version"},
      {"one byte", {0x00}, true, "unsupported peer version"},
      {"two bytes", {0x00, 0x02}, true, "unsupported peer version"},
      {"version 1", {0x00, 0x01, 0x05, 0x00, 0x00}, false, "unsupported peer version"},
      {"version 3", {0x01, 0x03, 0x05}, true, "unsupported peer version"},
      {"zero window", {0x00, 0x02, 0x00}, false, "bad hello"},
      {"long-form zero window", {0x00, 0x02, 0x80, 0x00}, false, "bad hello"},
      {"truncated window", {0x00, 0x02, 0x80, 0x80}, false, "bad hello"},
      {"overflowing window", {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, false, "bad hello"},
      {"server accept without id", {0x00, 0x02, 0x05}, true, "bad hello"},
      {"client join with 47 bytes", joinShort, false, "bad hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      auto h = parseHello(c.bytes, c.fromServer);
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().text(), c.text) << c.name;
    }();
  }
}

TEST(Hello, ModesWithoutSessionBlockParseShort) {
  // A refusal from the server and a new-session request from a client carry no id.
  for (bool fromServer : {true, false}) {
    uint8_t mode = fromServer ? 9 : modeNew;
    auto h = parseHello(Bytes{mode, 0x02, 0x05}, fromServer);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->mode, mode);
    EXPECT_EQ(h->window, 5u);
    EXPECT_FALSE(h->pathKeys);
  }
}

}  // namespace
}  // namespace halvik::session
