// The datagram relays of the loop: frames of the stream to datagrams of the socket and back,
// a datagram neither side can take now dropped, and the idle time-out.
#include <sys/socket.h>

#include <algorithm>

#include "server/relay_loop.h"
#include "server/relay_state.h"

namespace halvik::server {

namespace {

// Datagrams one direction of a relay moves in a turn before the others get theirs.
constexpr size_t kDatagramsPerTurn = 64;
// Idle relays are looked at no more often than this.
constexpr base::Duration kIdleCheck = std::chrono::milliseconds(20);
constexpr size_t kFrameHeader = frameSplitter::kHeader;
constexpr size_t kKeptHold = 4096;

}  // namespace

void relayLoop::pumpDatagrams(udpRelay& r) {
  if (!r.closing && datagramsDown(r) && datagramsUp(r) && watch(r, true, false)) return;
  finish(r);
}

// The destination's datagrams into the stream, each as one frame built in place in front of
// it; what the stream cannot take waits, up to the bound.
bool relayLoop::datagramsDown(udpRelay& r) {
  if (!flushHeld(r)) return false;
  for (size_t k = 0; k < kDatagramsPerTurn; k++) {  // still readable: the poller reports it again
    ssize_t n = ::recv(r.fd, chunk_.data() + kFrameHeader, chunk_.size() - kFrameHeader, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wouldBlock(errno);
    }
    r.last = base::Now();
    bool drop = false;
    auto d = r.codec.down(std::span<const uint8_t>(chunk_.data() + kFrameHeader, size_t(n)), drop);
    if (drop) continue;
    const size_t at = size_t(d.data() - chunk_.data()) - kFrameHeader;
    chunk_[at] = uint8_t(d.size() >> 8);
    chunk_[at + 1] = uint8_t(d.size());
    const std::span<const uint8_t> frame(chunk_.data() + at, d.size() + kFrameHeader);
    size_t taken = 0;
    if (!r.holdsForStream()) {
      auto w = r.st->TryWrite(frame);
      if (w.err) return false;
      taken = w.n;
    } else if (r.heldForStream() + frame.size() > kMaxHeldDatagrams) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (taken == frame.size()) continue;
    r.toStream.insert(r.toStream.end(), frame.begin() + taken, frame.end());
    // Until a write moves nothing, the stream's hook is not bound to tell of room.
    if (taken > 0 && !flushHeld(r)) return false;
  }
  return true;
}

bool relayLoop::flushHeld(udpRelay& r) {
  while (r.holdsForStream()) {
    auto w = r.st->TryWrite(std::span<const uint8_t>(r.toStream).subspan(r.toStreamOff));
    if (w.err) return false;
    if (w.n == 0) return true;  // the stream's hook tells of room
    r.toStreamOff += w.n;
  }
  // A small hold keeps its storage (a stream short of room would otherwise cost an allocation a
  // datagram); a large one lets it go.
  if (r.toStream.capacity() > kKeptHold)
    std::vector<uint8_t>().swap(r.toStream);
  else
    r.toStream.clear();
  r.toStreamOff = 0;
  return true;
}

// The stream's frames to the destination. Whole frames are sent from where they were read;
// only one that a read cut short is copied, and only the bytes it lacks are read after it.
bool relayLoop::datagramsUp(udpRelay& r) {
  size_t sent = 0;
  const auto send = [&](std::span<const uint8_t> dgram) { return sent++, sendDatagram(r, dgram); };
  while (sent < kDatagramsPerTurn) {
    if (auto rest = r.fromStream.lacking(); !rest.empty()) {
      auto got = r.st->TryRead(rest);
      if (got.err) return false;  // its end, a reset or the session's end
      if (got.n == 0) return true;  // the stream's hook tells of more
      if (auto d = r.fromStream.filled(got.n); d && !send(*d)) return false;
      continue;
    }
    auto got = r.st->TryRead(std::span<uint8_t>(chunk_.data(), chunk_.size()));
    if (got.err) return false;
    if (got.n == 0) return true;
    if (!r.fromStream.split(std::span<const uint8_t>(chunk_.data(), got.n), send)) return false;
  }
  again_.push_back(&r);
  return true;
}

bool relayLoop::sendDatagram(udpRelay& r, std::span<const uint8_t> frame) {
  r.last = base::Now();
  auto dgram = r.codec.up(frame, scratch_);
  for (;;) {
    if (::send(r.fd, dgram.data(), dgram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    if (!wouldBlock(errno) && errno != ENOBUFS) return false;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
}

void relayLoop::sweepIdle(base::Time now) {
  std::vector<udpRelay*> quiet;
  base::Time due = base::Time::max();
  for (udpRelay* r : datagrams_) {
    if (now - r->last >= r->idle)
      quiet.push_back(r);
    else
      due = std::min(due, r->last + r->idle);
  }
  for (udpRelay* r : quiet) finish(*r);
  idleDue_ = std::max(due, now + kIdleCheck);
}

}  // namespace halvik::server
