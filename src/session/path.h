// One path of a session: a packet connection with its own protection keys, RTT estimator,
// congestion controller, loss-recovery state and outgoing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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

// Loss detection and recovery of a path: its packets in flight and what the peer acknowledged.
struct lossState {
  int64_t inFlight = 0;         // bytes of tracked packets not yet acknowledged or lost
  std::deque<sentPacket> sent;  // ack-eliciting packets, oldest first
  uint64_t seq = 0;             // the next ack-eliciting packet's number on the path
  uint64_t largestAckedSeq = 0;
  bool anyAcked = false;
  base::Time lossTime{};  // when the next packet passes the time threshold; unset: none will
  int ptoCount = 0;       // probe time-outs since the last acknowledgement
  base::Time lastPTO{};
  int ptos = 0;  // probe time-outs over the path's life

  // The send time of the first packet in sent that is not done.
  std::optional<base::Time> oldestUnacked() const;
  // Drops the done packets at the front of sent.
  void compactSent();
};

// The measured goodput of a path: bytes acknowledged per second of busy time, and per second of
// wall-clock time as a faster correction upwards.
struct goodputState {
  double rate = 0;      // bytes per second; 0 before the first estimate
  base::Time stamp{};   // when rate was last set
  int64_t bytes = 0;    // delivered since the last busy-time estimate
  base::Duration busy{0};  // busy time since then
  base::Time mark{};    // busy time is counted up to here
  base::Time wall{};    // start of the current wall-clock window
  int64_t wallBytes = 0;
};

// The outgoing side of a path: sealed packets waiting for their write, and who writes them.
struct writerState {
  static constexpr size_t kQueueCap = 64;
  static constexpr size_t kWriteRun = 32;  // the most packets handed to the connection at once

  base::Queue<outPacket> out{kQueueCap};  // sealed packets
  // A datagram path (which has no write task): how many tasks asked to write out's packets to
  // conn since the one writing them began. Only the task that raised it from zero writes, so
  // that they leave in order; it writes until no one asked during its pass.
  std::atomic<int> flushers{0};
  std::vector<outPacket> run;  // the writing task's: the packets being written
  int staged = 0;  // packets built in the send task's current round, not in out yet (send task only)

  // Packets in the outgoing queue, counting those the current round has built for it.
  size_t queued() const { return out.Size() + static_cast<size_t>(staged); }
  // Whether the outgoing queue takes another packet.
  bool room() const { return queued() < kQueueCap; }
};

// When things last happened on a path, and the intervals its own timers run on.
struct pathTimes {
  base::Time joined{};         // when the path was created
  base::Time lastRecv{};       // last packet received (duplicates included)
  base::Time lastRecvData{};   // last STREAM frame received
  base::Time lastAcked{};      // last acknowledgement of one of the path's packets
  base::Time lastSend{};       // last packet sent
  base::Time lastData{};       // last packet with stream data sent
  base::Time lastEliciting{};  // last ack-eliciting packet sent
  base::Time lastProbe{};      // last data copy offered to the path
  base::Time nextSend{};       // pacing release time
  base::Time pacedAt{};        // the round (its time) that last sent a paced packet
  base::Time queueSince{};     // a stream path queueing with work waiting, since; unset: not
  base::Duration keepAlive{0};  // jittered anew after every packet sent
  base::Duration probeGap{0};   // jittered anew after every copy offered
};

struct path {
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
  lossState loss;
  goodputState goodput;
  pathTimes times;
  bool alone = false;  // no other path is free of probe time-outs
  int probes = 0;      // probe packets owed
  bool stalled = false;
  bool removed = false;
  hsEcho echo;
  writerState writer;
};

// A path over conn with the given number and label, all times set to now.
std::shared_ptr<path> newPath(int id, std::shared_ptr<transport::Conn> conn, std::string label,
                              base::Time now);

}  // namespace halvik::session
