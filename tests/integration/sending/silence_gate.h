// A UDP forwarder in front of a relay that can be shut: from then on it swallows every
// datagram both ways without a word (no port-unreachable answer), so the path behind it falls
// silent rather than failing.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/socket.h"

namespace halvik::sending {

class silenceGate {
 public:
  // Forwards from a fresh loopback port to target; valid() tells whether both sockets opened.
  explicit silenceGate(const std::string& target) {
    auto l = base::ListenUDP("127.0.0.1:0");
    auto u = base::DialUDP(base::Context::Background(), target);
    if (!l.ok() || !u.ok()) return;
    front_ = std::move(*l);
    back_ = std::move(*u);
    ok_ = true;
    toTarget_ = std::thread([this] { forwardUp(); });
    toClient_ = std::thread([this] { forwardDown(); });
  }
  ~silenceGate() {
    front_.Close();
    back_.Close();
    if (toTarget_.joinable()) toTarget_.join();
    if (toClient_.joinable()) toClient_.join();
  }
  bool valid() const { return ok_; }
  std::string Addr() const { return front_.LocalAddr(); }
  void shut() { shut_ = true; }

 private:
  void forwardUp() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      base::SockAddr from;
      auto n = front_.RecvFrom(buf, &from);
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrClosed)) return;
        continue;
      }
      if (shut_) continue;
      {
        std::lock_guard lk(mu_);
        client_ = from;
        known_ = true;
      }
      (void)back_.Send(std::span(buf).first(*n));
    }
  }
  void forwardDown() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto n = back_.Recv(buf);
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrClosed)) return;
        continue;  // a refusal from a target that is not up yet
      }
      if (shut_) continue;
      base::SockAddr to;
      {
        std::lock_guard lk(mu_);
        if (!known_) continue;
        to = client_;
      }
      (void)front_.SendTo(std::span(buf).first(*n), to);
    }
  }

  base::Socket front_, back_;
  bool ok_ = false;
  std::atomic<bool> shut_{false};
  std::mutex mu_;
  base::SockAddr client_;
  bool known_ = false;
  std::thread toTarget_, toClient_;
};

}  // namespace halvik::sending
