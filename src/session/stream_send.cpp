// The sending half of a stream: what to send next, acknowledgements and losses.
#include <algorithm>
#include <mutex>
#include <utility>

#include "session/stream.h"

namespace halvik::session {

bool Stream::hasData() {
  std::lock_guard lk(mu_);
  return hasDataLocked();
}

bool Stream::hasDataLocked() const {
  if (err_) return false;
  if (!retx_.empty()) return true;
  uint64_t end = sbase_ + sbuf_.size();
  if (nextOff_ < std::min(sendMax_, end)) return true;
  return finQueued_ && !finSent_ && nextOff_ == end;
}

std::span<const uint8_t> Stream::sendBytes(uint64_t off, uint64_t n) const {
  return sbuf_.view(static_cast<size_t>(off - sbase_), static_cast<size_t>(n));
}

std::optional<streamChunk> Stream::nextChunk(int64_t room, const chunkSink& sink) {
  std::unique_lock lk(mu_);
  if (err_ || room < 1) return std::nullopt;
  uint64_t end = sbase_ + sbuf_.size();
  while (!retx_.empty()) {
    streamChunk c = retx_.front();
    bool obsolete = c.off + c.len <= sbase_ || (c.len > 0 && acked_.covers(c.off, c.off + c.len - 1));
    if (obsolete && !(c.fin && !finAcked_)) {
      retx_.pop_front();
      continue;
    }
    if (c.off < sbase_) {
      c.len -= std::min(c.len, sbase_ - c.off);
      c.off = sbase_;
    }
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(room), c.len);
    streamChunk taken{c.id, c.off, n, false};
    if (n == c.len) {
      taken.fin = c.fin;
      retx_.pop_front();
    } else {
      retx_.front() = streamChunk{c.id, c.off + n, c.len - n, c.fin};
    }
    sink(taken, sendBytes(taken.off, taken.len));
    return taken;
  }
  uint64_t limit = std::min(sendMax_, end);
  if (nextOff_ < limit) {
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(room), limit - nextOff_);
    streamChunk taken{id_, nextOff_, n, false};
    if (finQueued_ && nextOff_ + n == end) {
      taken.fin = true;
      finSent_ = true;
    }
    sink(taken, sendBytes(nextOff_, n));
    nextOff_ += n;
    roomOpened(lk);
    return taken;
  }
  if (finQueued_ && !finSent_ && nextOff_ == end) {
    finSent_ = true;
    streamChunk taken{id_, nextOff_, 0, true};
    sink(taken, {});
    return taken;
  }
  return std::nullopt;
}

std::optional<streamChunk> Stream::copyChunk(const streamChunk& c, int64_t room, const chunkSink& sink) {
  std::lock_guard lk(mu_);
  if (err_ || c.len == 0 || room <= 0) return std::nullopt;
  if (c.off + c.len <= sbase_ || acked_.covers(c.off, c.off + c.len - 1)) return std::nullopt;
  uint64_t start = std::max(c.off, sbase_);
  uint64_t remaining = c.off + c.len - start;
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(room), remaining);
  streamChunk copy{c.id, start, n, c.fin && n == remaining};
  sink(copy, sendBytes(start, n));
  return copy;
}

bool Stream::onAcked(const streamChunk& c) {
  std::unique_lock lk(mu_);
  uint64_t start = c.off, len = c.len;
  if (start < sbase_) {
    uint64_t cut = std::min(len, sbase_ - start);
    start += cut;
    len -= cut;
  }
  if (len > 0) acked_.add(start, start + len - 1);
  if (c.fin) finAcked_ = true;
  if (!acked_.empty() && acked_.ranges().back().Lo <= sbase_ && sbase_ <= acked_.ranges().back().Hi) {
    uint64_t k = std::min<uint64_t>(sbuf_.size(), acked_.ranges().back().Hi - sbase_ + 1);
    sbuf_.consume(static_cast<size_t>(k));
    if (sbuf_.capacity() > kShrinkAbove && 4 * sbuf_.size() < sbuf_.capacity()) sbuf_.shrinkToFit();
    sbase_ += k;
    if (budget_) budget_->give(static_cast<int64_t>(k));
    charged_ -= static_cast<int64_t>(k);
    acked_.trimBelow(sbase_);
  }
  bool done = isDone();
  roomOpened(lk);
  return done;
}

void Stream::roomOpened(std::unique_lock<rankedMutex>& lk) {
  bool wake = wakeWriterLocked();
  bool notify = wake && writersWaiting_ > 0;
  bool poll = wake && std::exchange(pollWrite_, false);
  lk.unlock();
  if (notify) writeCond_.notify_all();
  if (poll) ready();
}

void Stream::onLost(const streamChunk& lost) {
  std::lock_guard lk(mu_);
  if (err_) return;
  streamChunk c = lost;
  if (finAcked_) c.fin = false;
  if (!c.fin && (c.off + c.len <= sbase_ || (c.len > 0 && acked_.covers(c.off, c.off + c.len - 1))))
    return;
  retx_.push_back(c);
}

}  // namespace halvik::session
