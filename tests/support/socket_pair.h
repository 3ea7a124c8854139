// A connected pair of Unix stream sockets, and whole writes and reads over them, for tests of
// one control exchange.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/socket.h"

namespace halvik::testing {

struct SocketPair {
  base::Socket server;  // the service's end
  base::Socket client;
};

inline SocketPair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {base::Socket(fds[0]), base::Socket(fds[1])};
}

inline base::Error writeAll(base::Socket& s, const std::string& data) {
  return s.Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Everything until the peer closes (or a read fails).
inline std::string readAll(base::Socket& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace halvik::testing
