// An impairing relay between a listening address and a target, for UDP datagrams or TCP
// connections, with separate settings for each direction. Start one in-process on a loopback
// port ("127.0.0.1:0") and point the client at Addr().
//
// UDP: every client address gets its own upstream socket, so several flows keep apart; all
// flows of one direction share one link (its rate, queue and policer).
// TCP: each accepted connection is connected to the target and relayed both ways; only delay,
// jitter (order kept) and the rate apply, and a full queue holds the sender back instead of
// dropping. Loss, duplication, reordering and policing make no sense inside a byte stream and
// are refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "impair/link_model.h"
#include "impair/settings.h"

namespace halvik::impair {

struct RelayConfig {
  std::string listen;  // "ip:port"; port 0 picks one
  std::string target;  // "host:port"
  Settings up;         // client to target
  Settings down;       // target to client
};

// What one direction did so far (datagrams, or chunks of a byte stream).
struct Counters {
  uint64_t received = 0;
  uint64_t receivedBytes = 0;
  uint64_t forwarded = 0;  // copies handed to the far side
  uint64_t policed = 0;
  uint64_t lost = 0;
  uint64_t queueDropped = 0;
  uint64_t duplicated = 0;
};

// The live form of Counters, updated by the relay's threads.
struct LiveCounters {
  std::atomic<uint64_t> received{0}, receivedBytes{0}, forwarded{0}, policed{0}, lost{0},
      queueDropped{0}, duplicated{0};
  void count(const Fate& f, int64_t size);
  Counters snapshot() const;
};

class Relay {
 public:
  virtual ~Relay() = default;
  // The bound listening address ("127.0.0.1:41234").
  virtual std::string Addr() const = 0;
  virtual Counters Up() const = 0;
  virtual Counters Down() const = 0;
  // Stops listening, ends every flow or connection and joins the relay's threads.
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<Relay>> StartUDP(const RelayConfig& cfg);
base::Result<std::unique_ptr<Relay>> StartTCP(const RelayConfig& cfg);

}  // namespace halvik::impair
