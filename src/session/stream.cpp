// The application side of a stream and the state changes shared by both directions.
#include "session/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "session/reset_error.h"

namespace halvik::session {

const base::Error errRecvBufferFull = base::New("receive buffer full");

std::string streamAddr::String() const { return fmt::format("stream/{}", id); }

Stream::Stream(streamParams p)
    : id_(p.id),
      window_(p.recvWindow),
      host_(std::move(p.host)),
      budget_(std::move(p.sendBudget)),
      recv_(std::move(p.recv)),
      dest_(std::move(p.dest)),
      recvMax_(p.recvWindow),
      sendMax_(p.sendWindow) {}

std::string Stream::Dest() const {
  std::lock_guard lk(mu_);
  return dest_;
}

void Stream::setDest(std::string dest) {
  std::lock_guard lk(mu_);
  dest_ = std::move(dest);
}

std::string Stream::String() const { return fmt::format("stream {} → {}", id_, Dest()); }

IOResult Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  std::unique_lock lk(mu_);
  auto readable = [&] { return !rbuf_.empty() || finRecv_ || err_; };
  if (!readable()) {
    ++readersWaiting_;
    readCond_.wait(lk, readable);
    --readersWaiting_;
  }
  if (rbuf_.empty()) return {0, err_ ? err_ : base::ErrEOF};
  return readLocked(lk, buf);
}

IOResult Stream::TryRead(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  std::unique_lock lk(mu_);
  if (rbuf_.empty()) {
    if (err_) return {0, err_};
    if (finRecv_) return {0, base::ErrEOF};
    pollRead_ = true;
    return {};
  }
  return readLocked(lk, buf);
}

IOResult Stream::readLocked(std::unique_lock<rankedMutex>& lk, std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), rbuf_.size());
  rbuf_.copyOut(0, n, buf.data());
  rbuf_.consume(n);
  readOff_ += n;
  recountLocked();
  std::optional<uint64_t> update;
  if (!finRecv_ && recvMax_ - readOff_ < window_ / 2) {
    recvMax_ = readOff_ + window_;
    update = recvMax_;
  }
  lk.unlock();
  if (update) {
    if (auto h = host_.lock()) h->queueWindow(id_, *update);
  }
  return {n, {}};
}

IOResult Stream::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    std::unique_lock lk(mu_);
    auto writable = [&] { return writeRoomLocked() > 0 || err_ || finQueued_; };
    if (!writable()) {
      ++writersWaiting_;
      writerWant_ = std::min({writerWant_, b.size() - done, kWriterWakeRoom});
      writeCond_.wait(lk, writable);
      if (--writersWaiting_ == 0) writerWant_ = kWriterWakeRoom;
    }
    if (err_) return {done, err_};
    if (finQueued_) return {done, base::ErrClosed};
    int64_t n = static_cast<int64_t>(std::min<uint64_t>(b.size() - done, writeRoomLocked()));
    lk.unlock();
    auto [granted, ok] = budget_ ? budget_->take(n) : std::pair<int64_t, bool>{n, true};
    lk.lock();
    if (!ok || err_ || finQueued_) {
      base::Error why = err_ ? err_ : base::ErrClosed;
      lk.unlock();
      if (budget_) budget_->give(granted);
      return {done, why};
    }
    sbuf_.append(b.subspan(done, static_cast<size_t>(granted)));
    charged_ += granted;
    done += static_cast<size_t>(granted);
    lk.unlock();
    if (auto h = host_.lock()) h->markActive(shared_from_this());
  }
  return {done, {}};
}

IOResult Stream::TryWrite(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  std::unique_lock lk(mu_);
  if (err_) return {0, err_};
  if (finQueued_) return {0, base::ErrClosed};
  uint64_t room = writeRoomLocked();
  if (room == 0) {
    pollWrite_ = true;
    return {};
  }
  int64_t n = static_cast<int64_t>(std::min<uint64_t>(b.size(), room));
  lk.unlock();
  int64_t granted = budget_ ? budget_->tryTake(n, weak_from_this()) : n;
  if (granted == 0) return {};  // budgetFreed runs the hook
  lk.lock();
  if (err_ || finQueued_) {
    base::Error why = err_ ? err_ : base::ErrClosed;
    lk.unlock();
    if (budget_) budget_->give(granted);
    return {0, why};
  }
  sbuf_.append(b.first(static_cast<size_t>(granted)));
  charged_ += granted;
  lk.unlock();
  if (auto h = host_.lock()) h->markActive(shared_from_this());
  return {static_cast<size_t>(granted), {}};
}

void Stream::SetReadyHook(std::function<void()> hook) {
  hook_ = std::move(hook);
  hooked_.store(true, std::memory_order_release);
}

void Stream::ready() const {
  if (hooked_.load(std::memory_order_acquire)) hook_();
}

void Stream::budgetFreed() { ready(); }

base::Error Stream::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (finQueued_ || err_) return {};
    finQueued_ = true;
  }
  writeCond_.notify_all();
  if (auto h = host_.lock()) h->markActive(shared_from_this());
  return {};
}

base::Error Stream::Close() {
  CloseWrite();
  bool reset;
  {
    std::lock_guard lk(mu_);
    readDone_ = true;
    rbuf_.clear();
    recountLocked();
    reset = !finRecv_ && !err_;
  }
  if (reset) Reset(0);
  return {};
}

void Stream::Reset(uint64_t code) {
  {
    std::lock_guard lk(mu_);
    if (!failLocked(base::Make<ResetError>(code, false))) return;
  }
  wakeAll();
  ready();
  if (auto h = host_.lock()) h->resetStream(id_, code);
}

void Stream::onReset(uint64_t code) {
  {
    std::lock_guard lk(mu_);
    if (!failLocked(base::Make<ResetError>(code, true))) return;
  }
  wakeAll();
  ready();
}

void Stream::sessionClosed(const base::Error& err) {
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err;
    dropSendLocked();
  }
  wakeAll();
  ready();
}

void Stream::wakeAll() {
  readCond_.notify_all();
  writeCond_.notify_all();
}

// A reset from either side: nothing survives.
bool Stream::failLocked(base::Error err) {
  if (err_) return false;
  err_ = std::move(err);
  dropSendLocked();
  dropRecvLocked();
  return true;
}

void Stream::releaseRecv() {
  std::lock_guard lk(mu_);
  if (released_) return;
  recv_->held.fetch_sub(held_);
  held_ = 0;
  released_ = true;
}

uint64_t Stream::writeRoomLocked() const {
  if (sbuf_.size() >= kMaxSendBuffer || unsentLocked() >= kMaxUnsent) return 0;
  return std::min<uint64_t>(kMaxSendBuffer - sbuf_.size(), kMaxUnsent - unsentLocked());
}

bool Stream::wakeWriterLocked() const {
  if (writersWaiting_ == 0 && !pollWrite_) return false;
  uint64_t room = writeRoomLocked();
  return room >= writerWant_ || (room > 0 && !hasDataLocked());
}

bool Stream::isDone() const { return err_ || (finRecv_ && finAcked_ && sbuf_.empty()); }

void Stream::recountLocked() {
  if (released_) return;
  int64_t share = static_cast<int64_t>(rbuf_.size()) + pendLen_;
  recv_->held.fetch_add(share - held_);
  held_ = share;
}

void Stream::dropRecvLocked() {
  rbuf_.clear();
  pending_.clear();
  pendLen_ = 0;
  recountLocked();
}

void Stream::dropSendLocked() {
  sbuf_.clear();
  retx_.clear();
  if (budget_) budget_->give(charged_);
  charged_ = 0;
}

}  // namespace halvik::session
