// The server's TCP relays, all moved by one thread: each joins a connected destination socket to
// a session stream and is driven by the socket's readiness (one poller for all) and the
// stream's ready hook, with no thread, pipe or wake descriptor of its own. Bytes the other side
// cannot take yet wait in the relay; a relay holds no buffer while it is idle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/poller.h"
#include "base/time.h"
#include "session/stream.h"

namespace halvik::server {

struct tcpRelay;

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
  std::unordered_map<const tcpRelay*, std::weak_ptr<tcpRelay>> live_;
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
  // Closes every relay and ends the thread. Later calls do nothing.
  void Stop();
  // The relays running now.
  size_t Size() const { return live_.load(std::memory_order_relaxed); }

  // What the other threads hand to the loop: new relays and relays whose stream became ready.
  struct inbox {
    std::mutex mu;
    std::vector<std::shared_ptr<tcpRelay>> added, ready;
    bool stopped = false;
    std::unique_ptr<base::Poller> poller;  // the loop's; other threads only Wake it
    // Queues r (a ready one once until the loop takes it) and wakes the loop if it had
    // nothing queued; false once the loop has stopped.
    bool post(const std::shared_ptr<tcpRelay>& r, bool isNew);
  };

 private:
  explicit relayLoop(std::shared_ptr<inbox> in) : in_(std::move(in)) {}
  void run();
  void start(const std::shared_ptr<tcpRelay>& r);
  void pump(tcpRelay& r);
  // Socket to stream and stream to socket; false once the relay has failed.
  bool fromDestination(tcpRelay& r);
  bool toDestination(tcpRelay& r);
  void watch(tcpRelay& r);
  void finish(tcpRelay& r);
  void sweepStalled(base::Time now);

  std::shared_ptr<inbox> in_;
  std::thread thread_;
  std::atomic<size_t> live_{0};
  // Loop thread only.
  // One buffer for all relays: each read into it is copied out to the other side at once.
  std::array<uint8_t, 65536> chunk_{};
  std::unordered_map<tcpRelay*, std::shared_ptr<tcpRelay>> relays_;
  std::unordered_set<tcpRelay*> stalled_;  // bytes waiting for a destination that takes none
  std::vector<tcpRelay*> again_;           // stopped early with more to move
  std::vector<std::shared_ptr<tcpRelay>> done_;  // finished in this round, freed at its end
};

}  // namespace halvik::server
