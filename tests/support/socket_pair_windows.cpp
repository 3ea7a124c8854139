#include "socket_headers.h"

#include "base/context.h"
#include "support/socket_pair.h"

namespace halvik::testing {

SocketPair socketPair() {
  auto l = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().text();
  if (!l) return {};
  auto c = base::DialTCP(base::Context::Background(), l->Addr());
  EXPECT_TRUE(c.ok()) << c.error().text();
  if (!c) return {};
  auto s = l->Accept();
  EXPECT_TRUE(s.ok()) << s.error().text();
  if (!s) return {};
  return {std::move(*s), std::move(*c)};
}

SocketPair datagramPair() {
  auto a = base::ListenUDP("127.0.0.1:0");
  EXPECT_TRUE(a.ok()) << a.error().text();
  if (!a) return {};
  auto b = base::DialUDP(base::Context::Background(), a->LocalAddr());
  EXPECT_TRUE(b.ok()) << b.error().text();
  if (!b) return {};
  // Connects a back to b, so that each end takes the other's datagrams only.
  auto bAddr = base::SockAddr::ParseIPPort(b->LocalAddr());
  EXPECT_TRUE(bAddr.ok()) << bAddr.error().text();
  if (!bAddr) return {};
  EXPECT_EQ(::connect(a->fd(), bAddr->get(), bAddr->len()), 0) << "connect: " << WSAGetLastError();
  return {std::move(*a), std::move(*b)};
}

}  // namespace halvik::testing
