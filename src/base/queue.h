// A bounded first-in first-out queue that can be closed (Go's buffered channel).
#pragma once

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/select.h"
#include "base/time.h"

namespace halvik::base {

template <class T>
class Queue {
 public:
  // capacity must be at least 1; the storage is allocated here, once.
  explicit Queue(size_t capacity) : slots_(capacity) { assert(capacity >= 1); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends v, blocking while the queue is full. False (v dropped) once the queue is closed.
  bool Push(T v) {
    std::unique_lock lock(mu_);
    if (!closed_ && size_ == slots_.size()) {
      ++blockedPushes_;
      notFull_.wait(lock, [&] { return closed_ || size_ < slots_.size(); });
      --blockedPushes_;
    }
    if (closed_) return false;
    put(std::move(v), lock);
    return true;
  }
  // Appends v if there is room and the queue is open; otherwise false and v is left untouched.
  template <class U>
  bool TryPush(U&& v) {
    std::unique_lock lock(mu_);
    if (closed_ || size_ == slots_.size()) return false;
    put(T(std::forward<U>(v)), lock);
    return true;
  }

  // Appends make(0), make(1), ... for as many of n items as there is room for, under one lock
  // and with one wake-up; returns how many were appended (none once the queue is closed).
  template <class Make>
  size_t TryPushSome(size_t n, Make make) {
    std::unique_lock lock(mu_);
    if (closed_) return 0;
    const size_t k = std::min(n, slots_.size() - size_);
    for (size_t i = 0; i < k; i++) slots_[wrap(head_ + size_ + i)].emplace(make(i));
    if (k == 0) return 0;
    size_ += k;
    bool wake = blockedPops_ > 0;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    readable_.Notify();
    return k;
  }

  // Removes the oldest item, blocking while the queue is empty and open. Empty once the queue
  // is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    if (!closed_ && size_ == 0) {
      ++blockedPops_;
      notEmpty_.wait(lock, [&] { return closed_ || size_ > 0; });
      --blockedPops_;
    }
    return popLocked(lock);
  }
  // Like Pop, but gives up at the deadline (empty; check Closed() to tell the two apart). The
  // zero Time waits without a deadline.
  std::optional<T> PopUntil(Time deadline) {
    if (IsZero(deadline)) return Pop();
    std::unique_lock lock(mu_);
    if (!closed_ && size_ == 0) {
      ++blockedPops_;
      notEmpty_.wait_until(lock, deadline, [&] { return closed_ || size_ > 0; });
      --blockedPops_;
    }
    return popLocked(lock);
  }
  // Removes the oldest item if there is one.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return popLocked(lock);
  }

  // Closes the queue: pushes fail from now on, items already queued can still be popped, and
  // every blocked Push and Pop wakes.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
    readable_.Notify();
    writable_.Notify();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }
  size_t Capacity() const { return slots_.size(); }

  // Select cases. Readable: an item is queued or the queue is closed (a Pop will not block).
  // Writable: there is room or the queue is closed (a Push will not block).
  Case Readable() const {
    return Case(readable_, this, [](const void* self) {
      auto* q = static_cast<const Queue*>(self);
      std::lock_guard lock(q->mu_);
      return q->closed_ || q->size_ > 0;
    });
  }
  Case Writable() const {
    return Case(writable_, this, [](const void* self) {
      auto* q = static_cast<const Queue*>(self);
      std::lock_guard lock(q->mu_);
      return q->closed_ || q->size_ < q->slots_.size();
    });
  }

 private:
  size_t wrap(size_t i) const { return i >= slots_.size() ? i - slots_.size() : i; }

  void put(T&& v, std::unique_lock<std::mutex>& lock) {
    slots_[wrap(head_ + size_)].emplace(std::move(v));
    ++size_;
    bool wake = blockedPops_ > 0;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    readable_.Notify();
  }
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (size_ == 0) return std::nullopt;
    std::optional<T> out = std::move(slots_[head_]);
    slots_[head_].reset();
    head_ = wrap(head_ + 1);
    --size_;
    bool wake = blockedPushes_ > 0;
    lock.unlock();
    if (wake) notFull_.notify_one();
    writable_.Notify();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
  int blockedPushes_ = 0;  // threads inside Push waiting for room
  int blockedPops_ = 0;    // threads inside Pop or PopUntil waiting for an item
  WaitSource readable_;
  WaitSource writable_;
};

}  // namespace halvik::base
