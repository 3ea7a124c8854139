// A stand-in for the real site behind a REALITY server: it records what each connection sends
// up to the end of the first TLS record (or the end of the stream) and then hangs up.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/socket.h"

namespace halvik::transport::testing {

class RecordingSite {
 public:
  RecordingSite() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingSite() {
    (void)ln_.Close();
    thread_.join();
  }
  std::string Addr() const { return ln_.Addr(); }

  // Waits until n connections have been recorded (up to 5 s) and returns them all.
  std::vector<std::vector<uint8_t>> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::vector<uint8_t>> Recorded() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void run() {
    for (;;) {
      auto s = ln_.Accept();
      if (!s) return;
      (void)s->SetDeadline(base::Now() + std::chrono::seconds(5));
      std::vector<uint8_t> bytes;
      uint8_t buf[4096];
      for (;;) {
        if (bytes.size() >= 5 && bytes.size() >= 5 + (size_t(bytes[3]) << 8 | bytes[4])) break;
        auto n = s->Read(buf);
        if (!n) break;
        bytes.insert(bytes.end(), buf, buf + *n);
      }
      (void)s->Close();
      std::lock_guard lock(mu_);
      got_.push_back(std::move(bytes));
      cv_.notify_all();
    }
  }

  base::Listener ln_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> got_;
};

}  // namespace halvik::transport::testing
