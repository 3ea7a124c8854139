// One path of a session: a packet connection with its own protection keys, RTT estimator,
// congestion controller, loss-recovery state and outgoing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/time.h"
#include "crypto/packet.h"
#include "session/congestion.h"
#include "session/out_packet.h"
#include "session/rtt.h"
#include "session/sent_packet.h"
#include "transport/transport.h"

namespace halvik::session {

// Server role: the handshake to repeat on a connection whose client did not get the reply.
struct hsEcho {
  std::vector<uint8_t> msg1;
  std::vector<uint8_t> reply;
  base::Time at{};
};

struct path {
  static constexpr size_t kQueueCap = 64;
  static constexpr int kOverhead = static_cast<int>(crypto::packetOverhead);
  // A path that dies younger than this counts against its label's health.
  static constexpr base::Duration kYoung = std::chrono::seconds(12);
  // Between data copies offered to an idle path, before jitter.
  static constexpr base::Duration kProbeInterval = std::chrono::seconds(1);

  int id = 0;
  std::string label;
  std::shared_ptr<transport::Conn> conn;
  crypto::Keys keys;
  base::Event gone;  // set when the path is removed
  bool reliable = false;
  int maxPlain = 0;
  std::unique_ptr<congestionControl> cc;  // reads rtt below, which lives as long
  rttStats rtt;
  int64_t inFlight = 0;
  std::deque<sentPacket> sent;  // ack-eliciting packets, oldest first
  uint64_t seq = 0;
  uint64_t largestAckedSeq = 0;
  bool anyAcked = false;
  base::Time lossTime{};
  int ptoCount = 0;
  base::Time lastPTO{};
  int ptos = 0;
  bool alone = false;
  // Delivery-rate bookkeeping.
  double goodput = 0;
  base::Time gpStamp{};
  int64_t gpBytes = 0;
  base::Duration gpBusy{0};
  base::Time gpMark{};
  base::Time gpWall{};
  int64_t gpWallBytes = 0;
  base::Time lastEliciting{};
  int probes = 0;
  base::Time nextSend{};
  base::Time lastRecv{};
  base::Time lastRecvData{};
  base::Time lastAcked{};
  base::Time lastSend{};
  base::Time lastData{};
  base::Time lastProbe{};
  base::Duration keepAlive{0};
  base::Duration probeGap{0};
  hsEcho echo;
  bool removed = false;
  bool stalled = false;
  base::Time joined{};
  base::Time queueSince{};
  base::Queue<outPacket> out{kQueueCap};  // sealed packets
  // A datagram path (which has no write task): how many tasks asked to write out's packets to
  // conn since the one writing them began. Only the task that raised it from zero writes, so
  // that they leave in order; it writes until no one asked during its pass.
  std::atomic<int> flushers{0};
  static constexpr size_t kWriteRun = 32;  // the most packets handed to the connection at once
  std::vector<outPacket> writing;          // the writing task's: the run being written
  int staged = 0;  // packets built in the send task's current round, not in out yet (send task only)

  // The send time of the first packet in sent that is not done.
  std::optional<base::Time> oldestUnacked() const;
};

// A path over conn with the given number and label, all times set to now.
std::shared_ptr<path> newPath(int id, std::shared_ptr<transport::Conn> conn, std::string label,
                              base::Time now);

}  // namespace halvik::session
