// The session's tuning record; a zero field takes its default when the session is created.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace halvik::session {

struct Config {
  uint64_t StreamWindow = 0;          // per-stream receive window; 8 MiB
  int64_t SessionBuffer = 0;          // session-wide unacknowledged send data; 16 MiB
  int64_t RecvBuffer = 0;             // session-wide received, unread data; 64 MiB
  int MaxStreams = 0;                 // most streams the peer may have open (server); 1024
  int AcceptQueue = 0;                // opened streams waiting for Accept (server); 128
  base::Duration KeepAlive{0};        // per-path keep-alive, jittered; 15 s
  base::Duration IdleTimeout{0};      // nothing received for this long closes; 60 s
  base::Duration HandshakeTimeout{0}; // one handshake race or attempt; 15 s
  bool SharedPathKeys = false;        // false: joins ask for keys of the path's own
  base::Duration ResumeTimeout{0};    // longest time without any path; 5 min
  bool NoPadding = false;             // no random padding in packets
  // Log sink for the session's lines (one formatted line per call); none discards them.
  std::function<void(const std::string& line)> Logf;
  // A path came up (up, no error) or went down (the reason).
  std::function<void(const std::string& label, bool up, const base::Error& err)> OnPath;

  // A copy with every zero field set to its default.
  Config withDefaults() const;
};

}  // namespace halvik::session
