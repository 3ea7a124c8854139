// The server's decision on a ClientHello: does its session ID open under the server's REALITY
// key, within the time window, with a known short ID, for the first time?
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "transport/reality_auth.h"
#include "transport/reality_server_hello.h"

namespace halvik::transport {

struct RealityServerKeys {
  std::array<uint8_t, 32> privateKey{};  // the server's X25519 REALITY key
  std::vector<RealityShortID> shortIDs;  // accepted short IDs
  std::chrono::seconds maxTimeDiff{120};  // allowed distance between the client's clock and ours
};

// The authentication key of a hello that proves knowledge of the server's public key, or the
// reason it does not (for the server's log; the client never sees it).
base::Result<RealityAuthKey> AuthenticateRealityHello(const RealityClientHello& hello, const RealityServerKeys& keys,
                                                      uint32_t unixNow);

// Remembers the session IDs of accepted hellos for as long as their time stamps stay in the
// window, so that a recorded hello cannot be played again. Safe for concurrent use.
class RealityReplayFilter {
 public:
  explicit RealityReplayFilter(base::Duration keep) : keep_(keep) {}
  // True the first time id is seen within the keep period, false for a replay.
  bool FirstUse(const RealitySessionID& id, base::Time now);

 private:
  struct IDHash {
    size_t operator()(const RealitySessionID& id) const;
  };
  std::mutex mu_;
  base::Duration keep_;
  std::unordered_set<RealitySessionID, IDHash> seen_;
  std::deque<std::pair<base::Time, RealitySessionID>> order_;  // oldest first
};

}  // namespace halvik::transport
