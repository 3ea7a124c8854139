// The two-way relay over socket pairs: counts, half-close and tear-down on errors.
#include "tun/pipe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/socket.h"
#include "support/socket_pair.h"

namespace halvik::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testing::socketPair;

Bytes readAll(base::Socket& s) {
  Bytes out;
  uint8_t buf[4096];
  s.SetReadDeadline(base::Now() + 5s);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

TEST(Pipe, CleanEndHalfClosesTheOtherSideWhichCarriesOn) {
  auto [aNear, aFar] = socketPair();
  auto [bNear, bFar] = socketPair();
  auto a = SocketStream(std::move(aNear));
  auto b = SocketStream(std::move(bNear));
  std::pair<uint64_t, uint64_t> counts;
  std::thread relay([&] { counts = Pipe(*a, *b); });

  Bytes big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  ASSERT_FALSE(aFar.Write(big));
  ASSERT_FALSE(aFar.CloseWrite());
  // b's far end sees all of it and then the end, while it can still answer.
  EXPECT_EQ(readAll(bFar), big);
  ASSERT_FALSE(bFar.Write(Bytes{'l', 'a', 't', 'e'}));
  ASSERT_FALSE(bFar.CloseWrite());
  EXPECT_EQ(readAll(aFar), (Bytes{'l', 'a', 't', 'e'}));
  relay.join();
  EXPECT_EQ(counts.first, big.size());
  EXPECT_EQ(counts.second, 4u);
}

TEST(Pipe, AnErrorInOneDirectionClosesBothSides) {
  auto [aNear, aFar] = socketPair();
  auto [bNear, bFar] = socketPair();
  auto a = SocketStream(std::move(aNear));
  auto b = SocketStream(std::move(bNear));
  std::thread relay([&] { Pipe(*a, *b); });
  ASSERT_FALSE(aFar.Write(Bytes{1, 2, 3}));
  uint8_t got[3];
  ASSERT_FALSE(bFar.ReadFull(got));
  // Closing b's side abruptly while a sends: the copy to b fails and a is closed too, although
  // a's client never ended its direction.
  ASSERT_FALSE(bFar.Close());
  for (int i = 0; i < 50 && !aFar.Write(Bytes(1024, 0)); ++i) std::this_thread::sleep_for(5ms);
  relay.join();
  Bytes rest = readAll(aFar);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace halvik::tun
