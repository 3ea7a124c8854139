// A fixed set of packet buffers handed between two threads: the producer takes a free slot,
// fills it and queues it; the consumer takes queued slots in order and releases them. All
// memory is allocated once, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/queue.h"

namespace halvik::tun {

class packetRing {
 public:
  packetRing(size_t slots, size_t slotSize);

  // A free slot; Take waits for one, TryTake does not. Empty once closed.
  std::optional<uint32_t> Take() { return free_.Pop(); }
  std::optional<uint32_t> TryTake() { return free_.TryPop(); }
  std::span<uint8_t> Slot(uint32_t i) { return {mem_.data() + i * slotSize_, slotSize_}; }
  // Queues slot i holding len bytes; mark is a flag that travels with the packet.
  void Fill(uint32_t i, size_t len, bool mark = false);
  // The next filled slot; Next waits for one, TryNext does not. Empty once closed and drained.
  std::optional<uint32_t> Next() { return filled_.Pop(); }
  std::optional<uint32_t> TryNext() { return filled_.TryPop(); }
  std::span<const uint8_t> Packet(uint32_t i) const {
    return {mem_.data() + i * slotSize_, lens_[i]};
  }
  bool Marked(uint32_t i) const { return marks_[i]; }
  void Release(uint32_t i) { free_.TryPush(i); }
  // Wakes every waiter; Take and Next then return empty (Next after draining).
  void Close();

 private:
  size_t slotSize_;
  std::vector<uint8_t> mem_;
  std::vector<size_t> lens_;
  std::vector<uint8_t> marks_;
  base::Queue<uint32_t> free_;
  base::Queue<uint32_t> filled_;
};

}  // namespace halvik::tun
