// What a path records about the packets it sent: the stream byte ranges and control frames each
// one carries, and the congestion-control snapshot taken when it left.
#pragma once

#include <cstdint>
#include <vector>

#include "base/time.h"
#include "wire/frame.h"

namespace halvik::session {

struct path;

// A byte range of one stream, as carried by a sent packet or queued for retransmission.
struct streamChunk {
  uint64_t id = 0;
  uint64_t off = 0;
  uint64_t len = 0;  // 0 for a FIN without data
  bool fin = false;  // the chunk ends at the stream's final size
  friend bool operator==(const streamChunk&, const streamChunk&) = default;
};

struct sentPacket {
  uint64_t pn = 0;             // session-wide packet number (the nonce)
  struct path* path = nullptr; // the path it was sent on
  uint64_t seq = 0;            // per-path number of ack-eliciting packets
  base::Time sent{};           // when it was built
  int64_t size = 0;            // sealed bytes
  bool ackEliciting = false;   // only these are tracked, count in flight and are resent
  std::vector<streamChunk> chunks;
  std::vector<wire::Frame> control;  // OPEN, RESET and WINDOW frames
  bool done = false;           // acknowledged or declared lost
  bool hedged = false;         // its contents were already queued again by hedging
  // Congestion-control snapshot at sending.
  uint64_t delivered = 0;
  base::Time deliveredTime{};
  base::Time firstSent{};
  bool appLimited = false;
};

}  // namespace halvik::session
