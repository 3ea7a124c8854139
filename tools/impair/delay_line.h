// Holds packets until their departure time and hands each to a delivery function on a thread of
// its own, in order of departure (first come first for equal times). Buffers come from and go
// back to a pool, so the steady state allocates nothing per packet.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <span>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/signal.h"
#include "base/time.h"

namespace halvik::impair {

struct Departure {
  base::Time at{};
  uint64_t order = 0;
  std::vector<uint8_t> data;
  void* target = nullptr;  // the owner's destination for this packet
  bool fin = false;        // a byte stream ends here (no data)
};

class DelayLine {
 public:
  using Deliver = std::function<void(const Departure&)>;

  explicit DelayLine(Deliver deliver);
  ~DelayLine();  // stops; what is still held is dropped
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // A buffer of n bytes from the pool (buffers keep the capacity they grew to).
  std::vector<uint8_t> buffer(size_t n);
  // Queues data (a pooled buffer, resized to the packet) to leave at at.
  void push(base::Time at, std::vector<uint8_t> data, void* target, bool fin = false);
  // Bytes held and not yet delivered.
  size_t pending() const;
  // Waits until fewer than limit bytes are held, stop is set or the line stops; false unless
  // the first.
  bool waitBelow(size_t limit, const base::Event& stop);
  void stop();

 private:
  struct Later {
    bool operator()(const Departure& a, const Departure& b) const {
      return a.at != b.at ? a.at > b.at : a.order > b.order;
    }
  };

  void run();
  void recycle(std::vector<uint8_t> data);

  Deliver deliver_;
  mutable std::mutex mu_;
  std::priority_queue<Departure, std::vector<Departure>, Later> held_;
  std::vector<std::vector<uint8_t>> pool_;
  uint64_t order_ = 0;
  size_t pending_ = 0;
  base::Signal wake_;
  base::Signal drained_;
  base::Event stopped_;
  std::thread thread_;
};

}  // namespace halvik::impair
