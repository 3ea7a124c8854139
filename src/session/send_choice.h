// The scheduler's choices over the session's paths: which path gets the next packet, which one
// carries acknowledgements, and when data stuck on a stream path is sent again elsewhere.
// Pure functions of the paths' state and now; the caller holds the session lock.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/time.h"
#include "session/path.h"

namespace halvik::session {

using pathList = std::span<const std::shared_ptr<path>>;

// What the session has queued for sending.
struct sendWork {
  bool control = false;  // control frames or window updates
  bool streams = false;  // streams with data
  bool any() const { return control || streams; }
};

// The path for the next packet; data tells the packet builder it may carry more than an ACK.
struct pathChoice {
  path* p = nullptr;
  bool data = false;
};

// a is preferable to b: healthy first, then the fresher of two timed-out paths, then the
// sooner delivery of a full-size packet.
bool better(const path& a, const path& b, base::Time now);
pathChoice choosePath(pathList paths, sendWork work, base::Time now);
// The path with room that heard from the peer last (the first of equals).
path* ackPath(pathList paths);
// A second path for an ACK when the ack path has gone unacknowledged too long.
path* ackBackup(pathList paths, const path* ack, base::Time now);
// A probing path leaves data to another one that is healthy or fresher.
bool probeOnly(pathList paths, const path& p);
// How old an unacknowledged packet on a stream path may get before its data is sent again;
// none without a healthy other path.
std::optional<base::Duration> hedgeAge(pathList paths, const path& p);
// When the next packet of p passes that age; unset if none will.
base::Time hedgeAt(pathList paths, const path& p);

}  // namespace halvik::session
