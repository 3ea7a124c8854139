#include "session/budget.h"

#include <mutex>

namespace halvik::session {

void budget::wantLocked(int64_t n) { wantLeast_ = std::min(wantLeast_, std::max<int64_t>(n, 1)); }

std::pair<int64_t, bool> budget::take(int64_t n) {
  std::unique_lock lk(mu_);
  if (free_ <= 0 && !closed_) {
    ++takersWaiting_;
    wantLocked(n);
    cond_.wait(lk, [&] { return free_ >= wakeAtLocked() || closed_; });
    if (--takersWaiting_ == 0 && waiters_.empty()) wantLeast_ = kNobody;
  }
  if (closed_) return {0, false};
  int64_t granted = std::min(n, free_);
  free_ -= granted;
  return {granted, true};
}

int64_t budget::tryTake(int64_t n, std::weak_ptr<budgetWaiter> w) {
  std::lock_guard lk(mu_);
  if (closed_) return 0;
  if (free_ <= 0) {
    waiters_.push_back(std::move(w));
    wantLocked(n);
    return 0;
  }
  int64_t granted = std::min(n, free_);
  free_ -= granted;
  return granted;
}

// Waiters exist only while less than their wake-up amount is free (they came when nothing was),
// so waking on the return that reaches it finds every one of them.
void budget::give(int64_t n) {
  if (n <= 0) return;
  bool wakeTakers = false;
  std::vector<std::weak_ptr<budgetWaiter>> told;
  {
    std::lock_guard lk(mu_);
    int64_t wakeAt = wakeAtLocked();
    bool reached = free_ < wakeAt && free_ + n >= wakeAt;
    free_ += n;
    if (reached) {
      wakeTakers = takersWaiting_ > 0;
      told.swap(waiters_);
      if (takersWaiting_ == 0) wantLeast_ = kNobody;
    }
  }
  if (wakeTakers) cond_.notify_all();
  for (auto& w : told)
    if (auto p = w.lock()) p->budgetFreed();
}

void budget::close() {
  std::vector<std::weak_ptr<budgetWaiter>> told;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    told.swap(waiters_);
  }
  cond_.notify_all();
  for (auto& w : told)
    if (auto p = w.lock()) p->budgetFreed();
}

int64_t budget::available() {
  std::lock_guard lk(mu_);
  return free_;
}

}  // namespace halvik::session
