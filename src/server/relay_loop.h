// The server's TCP and datagram relays, all moved by one thread: each joins a connected
// destination socket to a session stream and is driven by the socket's readiness (one poller
// for all) and the stream's ready hook, with no thread, pipe or wake descriptor of its own.
// Bytes the other side cannot take yet wait in the relay; a relay holds no buffer while it is
// idle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/poller.h"
#include "base/time.h"
#include "session/stream.h"

namespace halvik::server {

struct loopRelay;
struct tcpRelay;
struct udpRelay;

// How frames of the stream become datagrams of the socket and back. up may build the datagram
// in scratch; down returns a view inside dgram. Either may drop a datagram by returning an
// empty view with drop set.
struct datagramCodec {
  std::span<const uint8_t> (*up)(std::span<const uint8_t> frame, std::vector<uint8_t>& scratch);
  std::span<const uint8_t> (*down)(std::span<const uint8_t> dgram, bool& drop);
};

// The relays of one session, so that its end closes them all: a relay whose destination takes
// nothing does not look at its stream until the destination does.
class relayGroup {
 public:
  // Closes every relay of the group, and every later one as it starts.
  void closeAll();

 private:
  friend class relayLoop;
  std::mutex mu_;
  std::atomic<bool> closed_{false};  // set under mu_
  std::unordered_map<const loopRelay*, std::weak_ptr<loopRelay>> live_;
};

class relayLoop {
 public:
  static base::Result<std::unique_ptr<relayLoop>> Start();
  ~relayLoop();
  relayLoop(const relayLoop&) = delete;
  relayLoop& operator=(const relayLoop&) = delete;

  // Relays st and fd (a connected stream socket, taken over) until both directions have ended,
  // one has failed or group closes, then closes both; each side's end is passed on as the
  // other's half-close. A write to the destination that makes no headway for writeTimeout
  // fails the relay. Any thread; after Stop both close at once.
  void Add(std::shared_ptr<session::Stream> st, int fd, base::Duration writeTimeout,
           std::shared_ptr<relayGroup> group);
  // Relays the frames of st as datagrams of fd (a connected datagram socket, taken over) and
  // back, through codec, until either side fails, the stream ends, no datagram has passed
  // either way for idle, or group closes; then closes both. A datagram that the socket or the
  // stream cannot take now is dropped and counted. Any thread; after Stop both close at once.
  void AddDatagrams(std::shared_ptr<session::Stream> st, int fd, base::Duration idle,
                    const datagramCodec& codec, std::shared_ptr<relayGroup> group);
  // Closes every relay and ends the thread. Later calls do nothing.
  void Stop();
  // The relays running now.
  size_t Size() const { return live_.load(std::memory_order_relaxed); }
  // The datagrams dropped so far, either way.
  uint64_t DatagramsDropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Bytes a datagram relay holds for a stream that takes nothing; a datagram beyond them is
  // dropped (one is always held).
  static constexpr size_t kMaxHeldDatagrams = 65536;

  // What the other threads hand to the loop: new relays and relays whose stream became ready.
  struct inbox {
    std::mutex mu;
    std::vector<std::shared_ptr<loopRelay>> added, ready;
    bool stopped = false;
    std::unique_ptr<base::Poller> poller;  // the loop's; other threads only Wake it
    // Queues r (a ready one once until the loop takes it) and wakes the loop if it had
    // nothing queued; false once the loop has stopped.
    bool post(const std::shared_ptr<loopRelay>& r, bool isNew);
  };

 private:
  explicit relayLoop(std::shared_ptr<inbox> in) : in_(std::move(in)) {}
  void run();
  // Hands r to the loop, or closes both of its ends once the loop has stopped.
  void admit(std::shared_ptr<loopRelay> r);
  void start(const std::shared_ptr<loopRelay>& r);
  void pump(loopRelay& r);
  void pumpBytes(tcpRelay& r);
  void pumpDatagrams(udpRelay& r);
  // Socket to stream and stream to socket; false once the relay has failed.
  bool fromDestination(tcpRelay& r);
  bool toDestination(tcpRelay& r);
  bool datagramsDown(udpRelay& r);
  bool datagramsUp(udpRelay& r);
  bool flushHeld(udpRelay& r);
  // Sends one datagram of the stream; false once the socket has failed.
  bool sendDatagram(udpRelay& r, std::span<const uint8_t> frame);
  // Watches the socket for these directions; false (the relay to finish) if the poller fails.
  bool watch(loopRelay& r, bool read, bool write);
  void finish(loopRelay& r);
  void sweepStalled(base::Time now);
  void sweepIdle(base::Time now);
  // How long the next wait may last: until the next check of a time-out, or without limit.
  base::Duration nextWait(base::Time now) const;

  std::shared_ptr<inbox> in_;
  std::thread thread_;
  std::atomic<size_t> live_{0};
  std::atomic<uint64_t> dropped_{0};
  // Loop thread only.
  // One buffer for all relays: each read into it is copied out to the other side at once.
  std::array<uint8_t, 65536> chunk_{};
  std::vector<uint8_t> scratch_;  // the up codec's
  std::unordered_map<loopRelay*, std::shared_ptr<loopRelay>> relays_;
  std::unordered_set<tcpRelay*> stalled_;  // bytes waiting for a destination that takes none
  std::unordered_set<udpRelay*> datagrams_;  // looked at for their idle time-out
  base::Time idleDue_{};                     // no datagram relay's idle ends before this
  std::vector<loopRelay*> again_;            // stopped early with more to move
  std::vector<std::shared_ptr<loopRelay>> done_;  // finished in this round, freed at its end
};

}  // namespace halvik::server
