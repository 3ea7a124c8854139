// The receiving side of a connection for one thread that waits on many: the descriptor to wait
// on, and a read that never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace halvik::transport {

class ReadyReader {
 public:
  virtual ~ReadyReader() = default;
  // Becomes readable when more of the peer's bytes arrive; -1 once closed.
  virtual int ReadyFd() const = 0;
  // What has arrived, up to buf.size() bytes; 0 when nothing is there yet. readable: ReadyFd was
  // just reported readable, so that one receive from it does not wait (and at most one is made);
  // otherwise only what an earlier receive brought counts. ErrEOF at the end of the stream.
  virtual base::Result<size_t> ReadReady(std::span<uint8_t> buf, bool readable) = 0;
};

}  // namespace halvik::transport
