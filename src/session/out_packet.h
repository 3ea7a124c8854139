// A packet on its way to a path's connection. The send task assembles and numbers it under
// the session lock and seals it in place after releasing the lock, so that the encryption
// neither holds up the receive tasks nor adds to the write task's work; a path's packets are
// written in number order.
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
  // Room for the number, the payload from offset kHead, and room for the tag behind it; once
  // sealed, the protected packet.
  std::vector<uint8_t> buf;
  bool sealed = false;

  bool empty() const { return buf.empty(); }
  // The packet's size once sealed.
  size_t size() const { return buf.size(); }
  // The payload's bytes (between the number and the tag).
  std::span<uint8_t> payload() { return std::span(buf).subspan(kHead, buf.size() - kHead - kTail); }
  // Seals the payload in place (once); the sealed packet is buf.
  std::span<const uint8_t> seal(const crypto::Keys& keys) {
    if (!sealed) keys.SealInto(buf, pn, payload());
    sealed = true;
    return buf;
  }
};

}  // namespace halvik::session
