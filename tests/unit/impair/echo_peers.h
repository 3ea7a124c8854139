// Loopback peers for the relay tests: a UDP echo server that also remembers the addresses it
// heard from, and a TCP echo server that echoes until end of stream and then closes.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../support/tcp_service.h"
#include "base/error.h"
#include "base/socket.h"

namespace halvik::impair::test {

class UdpEcho {
 public:
  UdpEcho() {
    auto s = base::ListenUDP("127.0.0.1:0");
    if (s) sock_ = std::move(*s);
    (void)sock_.SetReadBuffer(4 << 20);
    addr_ = sock_.LocalAddr();
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65'536);
      while (true) {
        base::SockAddr from;
        auto n = sock_.RecvFrom(buf, &from);
        if (!n) {
          if (base::Is(n.error(), base::ErrClosed)) return;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          peers_.insert(from.String());
        }
        (void)sock_.SendTo(std::span<const uint8_t>(buf.data(), *n), from);
      }
    });
  }
  ~UdpEcho() {
    sock_.Close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  std::set<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  base::Socket sock_;
  std::string addr_;
  std::mutex mu_;
  std::set<std::string> peers_;
  std::thread thread_;
};

class TcpEcho {
 public:
  std::string addr() const { return svc_.addr(); }

 private:
  halvik::testing::tcpService svc_{[](base::Socket& s) {
    std::vector<uint8_t> buf(65'536);
    while (true) {
      auto n = s.Read(buf);
      if (!n) break;
      if (s.Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
  }};
};

}  // namespace halvik::impair::test
