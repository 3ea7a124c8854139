// Snapshots of a session's counters and of its listed paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace halvik::session {

struct PathStats {
  int ID = 0;
  std::string Label;
  base::Duration SmoothedRTT{0};
  int64_t InFlight = 0;
  int64_t Window = 0;
  uint64_t PacketsSent = 0;
  int PTOs = 0;
};

struct Stats {
  uint64_t PacketsSent = 0;
  uint64_t PacketsLost = 0;
  uint64_t PacketsRecv = 0;
  uint64_t Resumes = 0;  // paths added by join handshakes
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  base::Duration SmoothedRTT{0};  // the lowest among the listed paths
  int64_t Window = 0;             // sum over the listed paths
  double PacingRate = 0;          // sum over the listed paths
  std::vector<PathStats> Paths;
};

}  // namespace halvik::session
