// The receiving half of a stream: reassembly, flow control and the final size.
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "session/stream.h"

namespace halvik::session {

std::pair<bool, base::Error> Stream::onData(uint64_t offset, std::span<const uint8_t> data, bool fin,
                                            bool wake) {
  std::unique_lock lk(mu_);
  if (err_) return {false, {}};
  uint64_t len = data.size();
  if (offset > std::numeric_limits<uint64_t>::max() - len)
    return {false, base::Errorf("flow control: offset {} + {} overflows", offset, len)};
  uint64_t end = offset + len;
  if (end > recvMax_)
    return {false, base::Errorf("flow control: offset {} beyond window {}", end, recvMax_)};
  if (recvOff_ < end && !readDone_ &&
      recv_->held.load() + static_cast<int64_t>(len) > recv_->limit)
    return {false, errRecvBufferFull};
  if (fin) {
    if (finOff_ && *finOff_ != end)
      return {false, base::Errorf("FIN moved from {} to {}", *finOff_, end)};
    // A final size below bytes already received would leave the stream waiting forever.
    if (end < highestRecv_)
      return {false, base::Errorf("FIN at {} below received data at {}", end, highestRecv_)};
    finOff_ = end;
  } else if (finOff_ && end > *finOff_) {
    return {false, base::Errorf("data beyond FIN: offset {} past {}", end, *finOff_)};
  }
  highestRecv_ = std::max(highestRecv_, end);
  if (recvOff_ < end) {
    if (offset > recvOff_) {
      auto& kept = pending_[offset];
      if (kept.size() < len) {
        pendLen_ += static_cast<int64_t>(len - kept.size());
        kept.assign(data.begin(), data.end());
      }
    } else {
      deliver(data.subspan(static_cast<size_t>(recvOff_ - offset)));
      drainPending();
    }
  }
  if (finOff_ && *finOff_ == recvOff_ && !finRecv_) {
    finRecv_ = true;
    pending_.clear();
    pendLen_ = 0;
  }
  recountLocked();
  bool done = isDone();
  bool poll = wake && takePollReadLocked();
  wake = wake && readersWaiting_ > 0;
  lk.unlock();
  if (wake) readCond_.notify_all();
  if (poll) ready();
  return {done, {}};
}

void Stream::wakeReaders() {
  bool wake, poll;
  {
    std::lock_guard lk(mu_);
    wake = readersWaiting_ > 0;
    poll = takePollReadLocked();
  }
  if (wake) readCond_.notify_all();
  if (poll) ready();
}

bool Stream::takePollReadLocked() {
  if (!pollRead_ || (rbuf_.empty() && !finRecv_)) return false;
  pollRead_ = false;
  return true;
}

void Stream::deliver(std::span<const uint8_t> b) {
  if (!readDone_) rbuf_.append(b);
  recvOff_ += b.size();
}

// Entries are ordered by offset, so one pass delivers everything the closed gap released.
void Stream::drainPending() {
  while (!pending_.empty() && pending_.begin()->first <= recvOff_) {
    auto node = pending_.extract(pending_.begin());
    uint64_t off = node.key();
    const auto& bytes = node.mapped();
    if (off + bytes.size() > recvOff_)
      deliver(std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(recvOff_ - off)));
    pendLen_ -= static_cast<int64_t>(bytes.size());
  }
}

bool Stream::onWindow(uint64_t limit) {
  std::lock_guard lk(mu_);
  if (sendMax_ >= limit) return false;
  sendMax_ = limit;
  return hasDataLocked();
}

}  // namespace halvik::session
