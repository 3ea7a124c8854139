// A PollStream that answers: every byte written to it comes back to be read, so that each
// datagram frame a flow sends returns as its reply. Its blocking calls work too (they wait), and
// its ready hook runs on every write and on Close, as a session stream's does when data arrives
// or the stream is reset.
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "base/event.h"
#include "tun/stream.h"

namespace halvik::tun::testpkt {

class EchoPollStream final : public PollStream {
 public:
  base::Event closed;

  base::Error Close() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      hook = hook_;
    }
    cond_.notify_all();
    closed.Set();
    if (hook) hook();
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cond_.wait(lk, [&] { return !data_.empty() || closed_; });
    return takeLocked(buf);
  }
  base::Error Write(std::span<const uint8_t> b) override {
    auto n = TryWrite(b);
    return n ? base::Error() : n.error();
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    return takeLocked(buf);
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> b) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::ErrClosed;
      data_.insert(data_.end(), b.begin(), b.end());
      hook = hook_;
    }
    cond_.notify_all();
    if (hook) hook();
    return b.size();
  }
  void OnReady(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
  }

 private:
  base::Result<size_t> takeLocked(std::span<uint8_t> buf) {
    if (closed_) return base::ErrClosed;
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.erase(data_.begin(), data_.begin() + static_cast<long>(n));
    return n;
  }

  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<uint8_t> data_;
  bool closed_ = false;
  std::function<void()> hook_;
};

}  // namespace halvik::tun::testpkt
