// Writes of datagram runs to a connected UDP socket: each run of equal-sized datagrams (the
// last may be shorter) leaves with one segmented send, one datagram per call once the socket
// or its device turns segmentation down.
#pragma once

#include <span>

#include "base/error.h"
#include "base/socket.h"

namespace halvik::transport {

class SegmentedWriter {
 public:
  // Sends ps in order; stops at the first error. One writer at a time.
  base::Error Write(base::Socket& s, std::span<const std::span<const uint8_t>> ps);

 private:
  bool segmenting_ = true;
};

}  // namespace halvik::transport
