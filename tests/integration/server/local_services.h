// Loopback services that the server's streams reach in the integration tests: a TCP service
// that answers the upper-cased input once the client half-closes, and a UDP echo.
#pragma once

#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "base/socket.h"

namespace halvik::server::testing {

class upperService {
 public:
  upperService() : l_(std::move(*base::ListenTCP("127.0.0.1:0"))) {
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_.Accept();
        if (!c) return;
        std::thread([s = std::make_shared<base::Socket>(std::move(*c)), this] {
          std::vector<uint8_t> all, buf(4096);
          for (;;) {
            auto n = s->Read(buf);
            if (!n) break;
            all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          }
          for (auto& b : all) b = static_cast<uint8_t>(std::toupper(b));
          s->Write(all);
          s->Close();
          served++;
        }).detach();
      }
    });
  }
  ~upperService() {
    l_.Close();
    t_.join();
  }
  std::string addr() const { return l_.Addr(); }
  std::atomic<int> served{0};

 private:
  base::Listener l_;
  std::thread t_;
};

class udpEcho {
 public:
  udpEcho() : s_(std::move(*base::ListenUDP("127.0.0.1:0"))) {
    t_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        base::SockAddr from;
        auto n = s_.RecvFrom(buf, &from);
        if (!n) return;
        s_.SendTo(std::span(buf).first(*n), from);
      }
    });
  }
  ~udpEcho() {
    s_.Close();
    t_.join();
  }
  std::string addr() const { return s_.LocalAddr(); }

 private:
  base::Socket s_;
  std::thread t_;
};

}  // namespace halvik::server::testing
