// A loopback TCP service for tests: each connection is served on a thread of its own by the
// given function and closed after it; destruction closes the listener, which ends the accepting,
// and joins every connection's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/socket.h"

namespace halvik::testing {

class tcpService {
 public:
  // A listener that failed to open leaves the service without connections: addr() is then "".
  explicit tcpService(std::function<void(base::Socket&)> serve) {
    if (auto l = base::ListenTCP("127.0.0.1:0")) l_ = std::move(*l);
    t_ = std::thread([this, serve = std::move(serve)] {
      std::vector<std::thread> conns;
      for (;;) {
        auto c = l_.Accept();
        if (!c) break;
        conns.emplace_back([s = std::make_shared<base::Socket>(std::move(*c)), &serve] {
          serve(*s);
          s->Close();
        });
      }
      for (auto& c : conns) c.join();
    });
  }
  tcpService(const tcpService&) = delete;
  tcpService& operator=(const tcpService&) = delete;
  ~tcpService() {
    l_.Close();
    t_.join();
  }
  std::string addr() const { return l_.Addr(); }

 private:
  base::Listener l_;
  std::thread t_;
};

}  // namespace halvik::testing
