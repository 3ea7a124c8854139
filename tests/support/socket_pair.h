// Connected pairs of sockets for tests (one control exchange, the two ends of a relayed stream
// or datagram flow), and whole writes and reads over them. Linux gives Unix socket pairs;
// Windows has no socketpair, so there the pairs are loopback TCP and UDP sockets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/socket.h"

namespace halvik::testing {

struct SocketPair {
  base::Socket server;  // the service's end
  base::Socket client;
};

// A connected stream pair; a failure is reported to the running test and leaves invalid sockets.
SocketPair socketPair();
// A connected datagram pair: what one end sends the other receives, datagram by datagram.
SocketPair datagramPair();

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
