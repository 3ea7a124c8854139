// Loopback fixtures for the socket and transport tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/socket.h"
#include "support/raw_socket.h"

namespace halvik::testing {

using namespace std::chrono_literals;

struct SocketPair {
  base::Socket client;
  base::Socket server;
};

// A connected TCP pair on 127.0.0.1.
inline SocketPair tcpPair() {
  auto l = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().text();
  auto c = base::DialTCP(base::Context::Background(), l->Addr());
  EXPECT_TRUE(c.ok()) << c.error().text();
  auto s = l->Accept();
  EXPECT_TRUE(s.ok()) << s.error().text();
  return {std::move(*c), std::move(*s)};
}

// A TCP address whose accept queue is full, so that further connection attempts hang in the
// handshake (their SYNs are dropped) until they are abandoned.
class UnansweredAddress {
 public:
  UnansweredAddress() {
    fd_ = ListenWithoutBacklog(&addr_);
    EXPECT_GE(fd_, 0) << "no listener with a backlog of 0";
    // Fill the queue: attempts that complete occupy it; the first one that times out shows
    // that it is full.
    for (int i = 0; i < 8 && !full_; i++) {
      base::DialOptions o;
      o.timeout = 100ms;
      auto c = base::DialTCP(base::Context::Background(), addr_, o);
      if (c) {
        fillers_.push_back(std::move(*c));
      } else {
        full_ = base::Is(c.error(), base::ErrDeadlineExceeded);
        break;
      }
    }
    EXPECT_TRUE(full_) << "could not make " << addr_ << " stop answering";
  }
  ~UnansweredAddress() { CloseDescriptor(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  bool full_ = false;
  std::string addr_;
  std::vector<base::Socket> fillers_;
};

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace halvik::testing
