// The interface through which a path drives its congestion controller. Called with the session
// lock held only, so implementations need no lock of their own.
#pragma once

#include <cstdint>
#include <span>

#include "base/time.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace halvik::session {

class congestionControl {
 public:
  virtual ~congestionControl() = default;
  // The minimum RTT estimate; 0 before the first sample.
  virtual base::Duration baseRTT() const = 0;
  // Expected throughput in bytes per second; 0 while there is no estimate.
  virtual double deliveryRate() const = 0;
  // inFlight is what remains in flight after these packets.
  virtual void onAcked(std::span<const sentPacket* const> packets, int64_t inFlight,
                       const rttStats& rtt, base::Time now) = 0;
  // The sender had nothing to send although the window had room.
  virtual void onAppLimited(int64_t inFlight) = 0;
  virtual void onLost(std::span<const sentPacket* const> packets, base::Time now) = 0;
  // inFlight is the bytes in flight before this packet; records the snapshot in the packet.
  virtual void onSent(sentPacket& packet, int64_t inFlight, base::Time now) = 0;
  virtual double pacingRate() const = 0;
  virtual int64_t window() const = 0;
};

}  // namespace halvik::session
