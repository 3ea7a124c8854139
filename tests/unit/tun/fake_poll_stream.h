// A PollStream for the relay tests, played by the test: it gives bytes, an end or an error to
// TryRead, takes TryWrite's bytes up to the room the test allows, and runs the ready hook on
// every change, as a session stream does. Its blocking calls fail and are counted: a relay
// driven by readiness never makes them.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "base/event.h"
#include "tun/stream.h"

namespace halvik::tun::testpkt {

class FakePollStream final : public PollStream {
 public:
  explicit FakePollStream(size_t room = SIZE_MAX) : room_(room) {}

  // Test side.
  void Give(std::span<const uint8_t> b) {
    change([&] { in_.insert(in_.end(), b.begin(), b.end()); });
  }
  void End() {
    change([&] { ended_ = true; });
  }
  void Fail(base::Error err) {
    change([&] { err_ = std::move(err); });
  }
  void AddRoom(size_t n) {
    change([&] { room_ += n; });
  }
  std::vector<uint8_t> Taken() {
    std::lock_guard lk(mu_);
    return taken_;
  }
  // Waits until TryWrite has taken n bytes in all; false when it has not within wait.
  bool AwaitTaken(size_t n, base::Duration wait) {
    std::unique_lock lk(mu_);
    return cond_.wait_for(lk, wait, [&] { return taken_.size() >= n; });
  }
  bool Readable() {
    std::lock_guard lk(mu_);
    return !in_.empty();
  }
  base::Event closed, writeClosed;
  std::atomic<int> blockingCalls{0};

  // PollStream.
  base::Error Close() override {
    closed.Set();
    return {};
  }
  base::Error CloseWrite() override {
    writeClosed.Set();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    ++blockingCalls;
    return base::ErrClosed;
  }
  base::Error Write(std::span<const uint8_t>) override {
    ++blockingCalls;
    return base::ErrClosed;
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (err_) return err_;
    if (in_.empty()) {
      if (ended_) return base::ErrEOF;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    return n;
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> b) override {
    size_t n;
    {
      std::lock_guard lk(mu_);
      if (err_) return err_;
      n = std::min(b.size(), room_);
      taken_.insert(taken_.end(), b.begin(), b.begin() + static_cast<long>(n));
      room_ -= n;
    }
    cond_.notify_all();
    return n;
  }
  void OnReady(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
  }

 private:
  template <class F>
  void change(F f) {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      f();
      hook = hook_;
    }
    if (hook) hook();
  }

  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<uint8_t> in_, taken_;
  size_t room_;
  bool ended_ = false;
  base::Error err_;
  std::function<void()> hook_;
};

}  // namespace halvik::tun::testpkt
