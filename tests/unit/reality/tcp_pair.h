// Two ends of one loopback TCP connection, each with a deadline so that a broken test fails
// instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/socket.h"

namespace halvik::transport {

// {dialled end, accepted end}
inline std::pair<base::Socket, base::Socket> SocketPair() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  auto c = base::DialTCP(base::Context::Background(), ln->Addr());
  auto s = ln->Accept();
  EXPECT_TRUE(c.ok() && s.ok());
  for (base::Socket* x : {&*c, &*s}) (void)x->SetDeadline(base::Now() + std::chrono::seconds(10));
  return {std::move(*c), std::move(*s)};
}

}  // namespace halvik::transport
