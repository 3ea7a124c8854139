// What the relay loop keeps for each relay: the part every relay has, and each kind's own. The
// loop thread's alone, except where noted.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/time.h"
#include "server/frame_splitter.h"
#include "server/relay_loop.h"
#include "session/stream.h"

namespace halvik::server {

inline bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

struct loopRelay {
  enum class kind { bytes, datagrams };

  loopRelay(kind k, std::shared_ptr<relayLoop::inbox> box, std::shared_ptr<session::Stream> s,
            int f, std::shared_ptr<relayGroup> g)
      : what(k), in(std::move(box)), group(std::move(g)), st(std::move(s)), fd(f) {}

  const kind what;
  const std::shared_ptr<relayLoop::inbox> in;
  const std::shared_ptr<relayGroup> group;
  std::atomic<bool> queued{false};  // in the inbox's ready list; any thread
  std::shared_ptr<session::Stream> st;  // dropped on the loop thread when the relay finishes
  int fd;
  bool finished = false;
  bool closing = false;  // its group has closed
  bool watchRead = false, watchWrite = false;
};

// A connected stream socket and the stream, each side's end passed on as the other's half-close.
struct tcpRelay : loopRelay {
  tcpRelay(std::shared_ptr<relayLoop::inbox> box, std::shared_ptr<session::Stream> s, int f,
           base::Duration wt, std::shared_ptr<relayGroup> g)
      : loopRelay(kind::bytes, std::move(box), std::move(s), f, std::move(g)), writeTimeout(wt) {}

  const base::Duration writeTimeout;
  bool socketEOF = false, streamEOF = false;  // each source's end, as read
  bool upDone = false, downDone = false;      // each end passed on (stream CloseWrite, shutdown)
  // Bytes read from one side that the other has not taken yet.
  std::vector<uint8_t> toStream, toSocket;
  size_t toStreamOff = 0, toSocketOff = 0;
  base::Time headway{};  // the last write to the destination, while bytes wait for it

  bool holdsForStream() const { return toStreamOff < toStream.size(); }
  bool holdsForSocket() const { return toSocketOff < toSocket.size(); }
};

// A connected datagram socket and the stream's length-prefixed frames, one datagram each.
struct udpRelay : loopRelay {
  udpRelay(std::shared_ptr<relayLoop::inbox> box, std::shared_ptr<session::Stream> s, int f,
           base::Duration idleFor, const datagramCodec& c, std::shared_ptr<relayGroup> g)
      : loopRelay(kind::datagrams, std::move(box), std::move(s), f, std::move(g)),
        idle(idleFor), codec(c) {}

  const base::Duration idle;
  const datagramCodec codec;
  base::Time last{};  // the last datagram either way
  frameSplitter fromStream;
  // Frames (the first perhaps in part) that the stream has not taken yet, oldest first.
  std::vector<uint8_t> toStream;
  size_t toStreamOff = 0;

  bool holdsForStream() const { return toStreamOff < toStream.size(); }
  size_t heldForStream() const { return toStream.size() - toStreamOff; }
};

}  // namespace halvik::server
