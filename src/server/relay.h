// The network services of the server's streams: TCP connect-out with half-close, UDP flows and
// ICMP echoes in the datagram framing. Each connects on the caller's thread and is then handed to
// the relay loop, which moves it without a thread of its own. A
// destination that is refused or cannot be reached resets the stream with
// kResetRefused through the given reset, and the reason comes back.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/time.h"
#include "server/destination.h"
#include "server/relay_loop.h"
#include "session/stream.h"

namespace halvik::server {

inline constexpr base::Duration kRelayDialTimeout = std::chrono::seconds(10);

// Resets a stream with a code (and counts it).
using streamReset = std::function<void(session::Stream& st, uint64_t code)>;

struct relayLimits {
  base::Duration writeTimeout;  // a write to the destination that makes no headway fails after this
  relayLoop& loop;              // moves the bytes once the destination is connected
  std::shared_ptr<relayGroup> group;  // the session's relays, closed when it ends
};

struct datagramLimits {
  base::Duration idle;  // the flow ends after this without a datagram in either direction
  relayLoop& loop;
  std::shared_ptr<relayGroup> group;
};

base::Error relayTCP(const std::shared_ptr<session::Stream>& st, const destination& d,
                     const destPolicy& policy, const relayLimits& limits, const streamReset& reset);
base::Error relayUDP(const std::shared_ptr<session::Stream>& st, const destination& d,
                     const destPolicy& policy, const datagramLimits& limits, const streamReset& reset);
// Echo requests through an unprivileged ICMP socket; frames are the 2-byte sequence number and
// the echo data, both ways.
base::Error relayICMP(const std::shared_ptr<session::Stream>& st, const destination& d,
                      const destPolicy& policy, const datagramLimits& limits, const streamReset& reset);

}  // namespace halvik::server
