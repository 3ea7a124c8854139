#include "session/budget.h"

#include <algorithm>
#include <mutex>

namespace halvik::session {

std::pair<int64_t, bool> budget::take(int64_t n) {
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return free_ > 0 || closed_; });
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
    return 0;
  }
  int64_t granted = std::min(n, free_);
  free_ -= granted;
  return granted;
}

void budget::give(int64_t n) {
  if (n <= 0) return;
  bool wasEmpty;
  std::vector<std::weak_ptr<budgetWaiter>> told;
  {
    std::lock_guard lk(mu_);
    wasEmpty = free_ <= 0;  // takers wait only while nothing is free
    free_ += n;
    if (wasEmpty) told.swap(waiters_);
  }
  if (!wasEmpty) return;
  cond_.notify_all();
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
