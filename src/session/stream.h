// One reliable, ordered, bidirectional byte stream of a session, with per-stream flow control,
// the retransmission queue and the session-wide send and receive accounting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "session/budget.h"
#include "session/byte_queue.h"
#include "session/lock_rank.h"
#include "session/ranges.h"
#include "session/sent_packet.h"

namespace halvik::session {

class Stream;

// What a stream needs from its session. Each call takes the session lock itself, so a stream
// makes them only with its own lock released.
class streamHost {
 public:
  virtual ~streamHost() = default;
  // Queues the stream for sending if it is registered and not queued, and wakes the sender.
  virtual void markActive(const std::shared_ptr<Stream>& s) = 0;
  // Records the newest receive limit to announce for the stream.
  virtual void queueWindow(uint64_t id, uint64_t limit) = 0;
  // Queues a RESET frame and unregisters the stream.
  virtual void resetStream(uint64_t id, uint64_t code) = 0;
};

// The session-wide count of received, unread bytes and its limit.
struct recvAccount {
  explicit recvAccount(int64_t lim) : limit(lim) {}
  std::atomic<int64_t> held{0};
  const int64_t limit;
};

// "receive buffer full": the session-wide receive limit would be exceeded.
extern const base::Error errRecvBufferFull;

// The result of Read and Write: the bytes moved and, if the call stopped early, why.
struct IOResult {
  size_t n = 0;
  base::Error err;
};

// A stream identifier as a network address: network "halvik", text "stream/%d".
struct streamAddr {
  uint64_t id = 0;
  static const char* Network() { return "halvik"; }
  std::string String() const;
};

struct streamParams {
  uint64_t id = 0;
  std::string dest;
  uint64_t recvWindow = 0;  // initial receive limit, and the window that reads restore
  uint64_t sendWindow = 0;  // the peer's initial limit
  std::weak_ptr<streamHost> host;
  std::shared_ptr<budget> sendBudget;  // none: writes are not limited session-wide
  std::shared_ptr<recvAccount> recv;
};

class Stream : public std::enable_shared_from_this<Stream>, public budgetWaiter {
 public:
  static constexpr size_t kMaxSendBuffer = 2'097'152;
  static constexpr uint64_t kMaxUnsent = 65'536;
  static constexpr size_t kShrinkAbove = 262'144;
  // A blocked writer is woken once this much room (or its whole remainder) has opened up.
  static constexpr uint64_t kWriterWakeRoom = kMaxUnsent / 2;

  explicit Stream(streamParams p);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Application side; any thread.
  IOResult Read(std::span<uint8_t> buf);
  IOResult Write(std::span<const uint8_t> b);
  // Read and Write that never wait: they move what can be moved now, and 0 bytes with no error
  // means nothing now. After a call that moved nothing, the ready hook runs once progress may
  // be possible (data, an end, an error, room in the stream or in the send budget).
  IOResult TryRead(std::span<uint8_t> buf);
  IOResult TryWrite(std::span<const uint8_t> b);
  // Set once, before the first TryRead or TryWrite. The hook runs on the session's threads,
  // perhaps with a stream lock held: it must only hand the work elsewhere.
  void SetReadyHook(std::function<void()> hook);
  base::Error CloseWrite();
  base::Error Close();
  void Reset(uint64_t code);
  uint64_t ID() const { return id_; }
  std::string Dest() const;
  std::string String() const;  // "stream %d → %s"
  streamAddr RemoteAddr() const { return {id_}; }
  streamAddr LocalAddr() const { return {id_}; }
  base::Error SetDeadline(base::Time) { return {}; }
  base::Error SetReadDeadline(base::Time) { return {}; }
  base::Error SetWriteDeadline(base::Time) { return {}; }

  // Session side; the session lock may be held.
  // A received STREAM frame: (the stream is done, an error the session resets it for). With
  // wake false the caller wakes the readers itself (wakeReaders), later and without its locks.
  std::pair<bool, base::Error> onData(uint64_t offset, std::span<const uint8_t> data, bool fin,
                                      bool wake = true);
  void wakeReaders();
  bool onWindow(uint64_t limit);
  void onReset(uint64_t code);
  void sessionClosed(const base::Error& err);
  bool hasData();
  // Receives a piece handed out and its bytes, which stay valid only during the call (the
  // stream's lock is held): the caller copies them straight into its packet.
  using chunkSink = std::function<void(const streamChunk&, std::span<const uint8_t>)>;
  // The next piece to send.
  std::optional<streamChunk> nextChunk(int64_t room, const chunkSink& sink);
  // A copy of a piece already in flight, without touching the retransmission queue.
  std::optional<streamChunk> copyChunk(const streamChunk& c, int64_t room, const chunkSink& sink);
  bool onAcked(const streamChunk& c);
  void onLost(const streamChunk& c);
  void budgetFreed() override;
  // Stops counting this stream's bytes in the session's receive total (once).
  void releaseRecv();
  void setDest(std::string dest);

  // Fields the session guards with its own lock.
  bool queued = false;
  bool accepted = false;

 private:
  uint64_t unsentLocked() const { return sbase_ + sbuf_.size() - nextOff_; }
  // Bytes a Write may add now under the send buffer and unsent limits.
  uint64_t writeRoomLocked() const;
  // Whether a writer blocked on room should be woken: enough room for it, or the stream
  // cannot send more for now (so no more room comes from sending).
  bool wakeWriterLocked() const;
  // After sending or an acknowledgement: wakes a blocked writer and runs the hook for a
  // TryWrite that found no room, if room enough has opened. Unlocks lk.
  void roomOpened(std::unique_lock<rankedMutex>& lk);
  // Wakes every blocked reader and writer after a change that ends or fails the stream.
  void wakeAll();
  bool hasDataLocked() const;
  bool isDone() const;
  // Read's work once bytes are there; unlocks lk.
  IOResult readLocked(std::unique_lock<rankedMutex>& lk, std::span<uint8_t> buf);
  // Whether a TryRead that found nothing can now make progress (and forgets it did).
  bool takePollReadLocked();
  // Runs the ready hook if one is set (no lock of this stream held, or from budgetFreed).
  void ready() const;
  void deliver(std::span<const uint8_t> b);
  void drainPending();
  void recountLocked();
  void dropRecvLocked();
  void dropSendLocked();
  bool failLocked(base::Error err);
  std::span<const uint8_t> sendBytes(uint64_t off, uint64_t n) const;

  const uint64_t id_;
  const uint64_t window_;
  const std::weak_ptr<streamHost> host_;
  const std::shared_ptr<budget> budget_;
  const std::shared_ptr<recvAccount> recv_;

  mutable rankedMutex mu_{lockRank::stream};
  // Readers and writers wait apart, so that room for writers does not wake a blocked reader.
  rankedCond readCond_;
  rankedCond writeCond_;
  // Threads blocked in Read and in Write; changes that nobody waits for wake nobody.
  int readersWaiting_ = 0;
  int writersWaiting_ = 0;
  // A TryRead or TryWrite found nothing to move: the next change on that side runs the hook.
  bool pollRead_ = false;
  bool pollWrite_ = false;
  std::function<void()> hook_;       // written once, before hooked_
  std::atomic<bool> hooked_{false};
  uint64_t writerWant_ = kWriterWakeRoom;  // the least room a blocked writer waits for
  std::string dest_;
  // Receiving.
  byteQueue rbuf_;
  std::map<uint64_t, std::vector<uint8_t>> pending_;
  uint64_t recvOff_ = 0;
  uint64_t readOff_ = 0;
  uint64_t recvMax_;
  uint64_t highestRecv_ = 0;  // highest end of any received frame
  std::optional<uint64_t> finOff_;
  bool finRecv_ = false;
  bool readDone_ = false;
  int64_t pendLen_ = 0;
  int64_t held_ = 0;
  bool released_ = false;
  // Sending.
  byteQueue sbuf_;
  uint64_t sbase_ = 0;
  uint64_t nextOff_ = 0;
  rangeSet acked_;
  std::deque<streamChunk> retx_;
  uint64_t sendMax_;
  bool finQueued_ = false;
  bool finSent_ = false;
  bool finAcked_ = false;
  int64_t charged_ = 0;
  base::Error err_;
};

}  // namespace halvik::session
