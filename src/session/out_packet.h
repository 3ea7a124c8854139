// A packet on its way to a path's write task. The send task assembles and numbers it under
// the session lock; the write task seals it in place just before writing it, so that the
// encryption runs outside the lock and beside the assembly of the next packet. One write task
// per path seals its packets in queue order, which keeps their numbers in order on the path.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/packet.h"

namespace halvik::session {

struct outPacket {
  static constexpr size_t kHead = crypto::packetNumberLen;
  static constexpr size_t kTail = crypto::packetOverhead - crypto::packetNumberLen;

  uint64_t pn = 0;
  // Room for the number, the payload from offset kHead, and room for the tag behind it.
  std::vector<uint8_t> buf;

  bool empty() const { return buf.empty(); }
  // The packet's size once sealed.
  size_t size() const { return buf.size(); }
  // The payload's bytes (between the number and the tag).
  std::span<uint8_t> payload() { return std::span(buf).subspan(kHead, buf.size() - kHead - kTail); }
  // Seals the payload in place; the sealed packet is buf.
  std::span<const uint8_t> seal(const crypto::Keys& keys) {
    return keys.SealInto(buf, pn, payload());
  }
};

}  // namespace halvik::session
