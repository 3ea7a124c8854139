#include "tun/packet_ring.h"

namespace halvik::tun {

packetRing::packetRing(size_t slots, size_t slotSize)
    : slotSize_(slotSize),
      mem_(slots * slotSize),
      lens_(slots),
      marks_(slots),
      free_(slots),
      filled_(slots) {
  for (uint32_t i = 0; i < slots; ++i) free_.TryPush(i);
}

void packetRing::Fill(uint32_t i, size_t len, bool mark) {
  lens_[i] = len;  // published to the consumer by the queue's lock
  marks_[i] = mark;
  filled_.TryPush(i);
}

void packetRing::Close() {
  free_.Close();
  filled_.Close();
}

}  // namespace halvik::tun
