// The byte streams the bridge relays between: the session's stream, the stack's TCP connection
// and a plain socket all are Streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "base/socket.h"

namespace halvik::tun {

class Stream {
 public:
  virtual ~Stream() = default;
  // Closes both directions and wakes blocked calls.
  virtual base::Error Close() = 0;
  // Ends the sending direction only (the peer reads end of stream); reading goes on.
  virtual base::Error CloseWrite() = 0;
  // Reads at least one byte; base::ErrEOF at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes every byte or fails.
  virtual base::Error Write(std::span<const uint8_t> bytes) = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

// A Stream that can also be driven without a thread of its own: the bridge then relays it from
// the stack's thread, woken by the stream's readiness, instead of blocking two threads in it.
class PollStream : public Stream {
 public:
  // Move what can be moved now; 0 bytes and no error means nothing now. base::ErrEOF from
  // TryRead at the end of the stream.
  virtual base::Result<size_t> TryRead(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> TryWrite(std::span<const uint8_t> bytes) = 0;
  // Set once, before the first TryRead or TryWrite: runs, on any thread and perhaps with the
  // stream's locks held, once a TryRead or TryWrite that moved nothing may move something.
  virtual void OnReady(std::function<void()> fn) = 0;
};

// A Stream over a connected stream socket (a direct TCP dial).
StreamPtr SocketStream(base::Socket sock);

}  // namespace halvik::tun
