// A stream wired to a recording host, for the stream tests.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "session/stream.h"

namespace halvik::session::testing {

class recordingHost : public streamHost {
 public:
  void markActive(const std::shared_ptr<Stream>&) override {
    std::lock_guard lk(mu);
    ++actives;
  }
  void queueWindow(uint64_t id, uint64_t limit) override {
    std::lock_guard lk(mu);
    windows.emplace_back(id, limit);
  }
  void resetStream(uint64_t id, uint64_t code) override {
    std::lock_guard lk(mu);
    resets.emplace_back(id, code);
  }

  std::mutex mu;
  int actives = 0;
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  std::vector<std::pair<uint64_t, uint64_t>> resets;
};

struct streamRig {
  explicit streamRig(uint64_t recvWindow = 1 << 20, uint64_t sendWindow = 1 << 20,
                     int64_t sendBudget = 1 << 24, int64_t recvLimit = 1 << 26)
      : host(std::make_shared<recordingHost>()),
        budget_(std::make_shared<budget>(sendBudget)),
        recv(std::make_shared<recvAccount>(recvLimit)) {
    stream = std::make_shared<Stream>(
        streamParams{4, "example.com:443", recvWindow, sendWindow, host, budget_, recv});
  }
  // Another stream of the same session (shares the budget and the receive account).
  std::shared_ptr<Stream> sibling(uint64_t id, uint64_t recvWindow = 1 << 20) {
    return std::make_shared<Stream>(streamParams{id, "", recvWindow, 1 << 20, host, budget_, recv});
  }

  std::shared_ptr<recordingHost> host;
  std::shared_ptr<budget> budget_;
  std::shared_ptr<recvAccount> recv;
  std::shared_ptr<Stream> stream;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace halvik::session::testing
