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

void budget::give(int64_t n) {
  if (n <= 0) return;
  bool wasEmpty;
  {
    std::lock_guard lk(mu_);
    wasEmpty = free_ <= 0;  // takers wait only while nothing is free
    free_ += n;
  }
  if (wasEmpty) cond_.notify_all();
}

void budget::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cond_.notify_all();
}

int64_t budget::available() {
  std::lock_guard lk(mu_);
  return free_;
}

}  // namespace halvik::session
