/*
 * Checks how one request line is read and how it is answered, over connected socket pairs. The
 * reader is called directly against a client that has finished, stalled half-way or stayed silent.
 * The answering side runs on a service thread while the test thread plays the client. Every helper
 * thread borrows the socket pair by reference, so it is joined before the pair goes out of scope.
 */
#include "helper/exchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "support/helper_fakes.h"
#include "support/socket_pair.h"

namespace halvik::helper {
namespace {

using Pair = halvik::testing::SocketPair;
using halvik::testing::readAll;
using halvik::testing::socketPair;
using halvik::testing::writeAll;

TEST(ReadRequestLine, StopsAtTheFirstLineFeedOrTheEnd) {
  struct Case {
    const char* name;
    std::string sent;  // then the client closes its side
    std::optional<std::string> want;
  };
  // The limit counts the line feed too: 5000 x's and their feed come back as 5001 bytes, but after
  // kMaxRequest z's the feed is one byte too many and is left out.
  const Case cases[] = {
      {"line and more", "{\"op\":\"a\"}\n{\"op\":\"b\"}\n", "{\"op\":\"a\"}\n"},
      {"no line feed", "{\"op\":\"a\"}", "{\"op\":\"a\"}"},
      {"nothing", "", std::nullopt},
      {"just a line feed", "\n", "\n"},
      {"longer than the read buffer", std::string(5000, 'x') + "\ntail", std::string(5000, 'x') + "\n"},
      {"over the limit", std::string(kMaxRequest + 10, 'y'), std::string(kMaxRequest, 'y')},
      {"line feed just past the limit", std::string(kMaxRequest, 'z') + "\n",
       std::string(kMaxRequest, 'z')},
  };
  for (const Case& c : cases) {
    Pair p = socketPair();
    // A second thread writes because the longest cases may not fit the socket buffers; a write on
    // this thread could then block before the reader has started.
    std::thread writer([&] {
      EXPECT_FALSE(writeAll(p.client, c.sent));
      p.client.CloseWrite();
    });
    auto got = readRequestLine(p.server);
    writer.join();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      // The sizes are compared first and the contents through a plain bool, so a failure does not
      // print strings as long as kMaxRequest.
      EXPECT_EQ(got->size(), c.want->size()) << c.name;
      EXPECT_TRUE(*got == *c.want) << c.name;
    }
  }
}

TEST(ReadRequestLine, BytesBeforeTheDeadlineAreTheRequest) {
  Pair p = socketPair();
  ASSERT_FALSE(writeAll(p.client, "{\"op\":"));
  // The client's side stays open, so only the deadline can end this read. The 6 bytes that came
  // before it are the result.
  p.server.SetDeadline(base::Now() + std::chrono::milliseconds(50));
  auto got = readRequestLine(p.server);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"op\":");

  Pair silent = socketPair();
  silent.server.SetDeadline(base::Now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(readRequestLine(silent.server).has_value());
}

TEST(Handle, AnswersOneLineAndCloses) {
  struct Case {
    std::string sent;
    std::string want;
  };
  const Case cases[] = {
      {"{\"op\":\"nope\"}\n", "{\"err\":\"unknown op \\\"nope\\\"\"}\n"},
      {"{\"op\":\"nope\"}", "{\"err\":\"unknown op \\\"nope\\\"\"}\n"},
      {"", ""},  // no request, no answer
  };
  testing::fakeWorld world;
  helper h(world.make("/nonexistent/halvik-exchange-test"));
  for (const Case& c : cases) {
    Pair p = socketPair();
    std::thread service([&] { handle(h, p.server); });
    ASSERT_FALSE(writeAll(p.client, c.sent));
    p.client.CloseWrite();
    // The pair still holds the server socket here, so the end that readAll waits for has to come
    // from handle closing it.
    EXPECT_EQ(readAll(p.client), c.want) << c.sent;
    service.join();
  }
}

TEST(Handle, ASilentOrSlowClientIsCutOffAtTheDeadline) {
  testing::fakeWorld world;
  helper h(world.make("/nonexistent/halvik-exchange-test"));
  for (const std::string sent : {"", "{\"op\":"}) {
    Pair p = socketPair();
    ASSERT_FALSE(writeAll(p.client, sent));
    const auto start = base::Now();
    std::thread service([&] { handle(h, p.server, std::chrono::milliseconds(50)); });
    // The client keeps its side open; the service gives up and closes without an answer.
    p.client.SetDeadline(base::Now() + std::chrono::seconds(5));
    EXPECT_EQ(readAll(p.client), "") << sent;
    service.join();
    // The bound lies well below the client's own 5 s deadline, so an end brought about by that
    // deadline would fail here.
    EXPECT_LT(base::Now() - start, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace halvik::helper
