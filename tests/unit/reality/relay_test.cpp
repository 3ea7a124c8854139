// The fallback relay: bytes both ways, each end of stream passed on as a half-close.
#include "transport/reality_server_relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "unit/reality/tcp_pair.h"

namespace halvik::transport {
namespace {

// Everything up to the end of the stream.
std::string ReadAll(base::Socket& s) {
  std::string got;
  uint8_t buf[8192];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().text();
      return got;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(RealityRelay, CopiesBothWaysAndPassesOnEachHalfClose) {
  auto [prober, serverIn] = SocketPair();
  auto [serverOut, site] = SocketPair();
  std::thread relay([&, &a = serverIn, &b = serverOut] { PipeSockets(a, b); });

  std::string request(100000, 'q');
  ASSERT_FALSE(prober.Write(Bytes(request)));
  ASSERT_FALSE(prober.CloseWrite());
  EXPECT_EQ(ReadAll(site), request);
  // The site answers after the prober's half-close, as an HTTP/1.0 server would.
  std::string answer(70000, 'a');
  ASSERT_FALSE(site.Write(Bytes(answer)));
  ASSERT_FALSE(site.CloseWrite());
  EXPECT_EQ(ReadAll(prober), answer);
  relay.join();
}

TEST(RealityRelay, ClosingOneSideEndsTheRelay) {
  auto [prober, serverIn] = SocketPair();
  auto [serverOut, site] = SocketPair();
  std::thread relay([&, &a = serverIn, &b = serverOut] { PipeSockets(a, b); });
  ASSERT_FALSE(prober.Write(Bytes("GET / HTTP/1.1\r\n\r\n")));
  uint8_t buf[64];
  ASSERT_TRUE(site.Read(buf).ok());
  (void)serverIn.Close();  // what the listener's Close does
  relay.join();
  auto n = site.Read(buf);
  EXPECT_FALSE(n.ok());
}

}  // namespace
}  // namespace halvik::transport
