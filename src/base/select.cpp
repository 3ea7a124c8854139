#include "base/select.h"

#include <cstdlib>
#include <memory>

namespace halvik::base {

namespace detail {
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};
}  // namespace detail

void WaitSource::Notify() const {
  if (count_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(mu_);
  for (detail::WaitNode* n = head_; n != nullptr; n = n->next) {
    detail::Waiter* w = n->waiter;
    {
      std::lock_guard wl(w->mu);
      w->woken = true;
    }
    // Outside w->mu, so that the woken thread does not sleep again on it at once. The waiter
    // stays alive: before it returns it must unregister here, which needs mu_.
    w->cv.notify_one();
  }
}

void WaitSource::add(detail::WaitNode* n) const {
  std::lock_guard lock(mu_);
  n->prev = nullptr;
  n->next = head_;
  if (head_ != nullptr) head_->prev = n;
  head_ = n;
  count_.fetch_add(1, std::memory_order_seq_cst);
}

void WaitSource::remove(detail::WaitNode* n) const {
  std::lock_guard lock(mu_);
  if (n->prev != nullptr) n->prev->next = n->next;
  else head_ = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

int firstReady(std::span<const Case> cases) {
  for (size_t i = 0; i < cases.size(); ++i)
    if (cases[i].test()) return static_cast<int>(i);
  return -1;
}

}  // namespace

int Select(std::span<const Case> cases, Time deadline) {
  // Already ready (the common case on a busy path): no registration at all.
  if (int i = firstReady(cases); i >= 0) return i;
  if (!IsZero(deadline) && Now() >= deadline) return -1;

  constexpr size_t kInline = 8;
  detail::WaitNode inlineNodes[kInline];
  std::unique_ptr<detail::WaitNode[]> heapNodes;
  detail::WaitNode* nodes = inlineNodes;
  if (cases.size() > kInline) {
    heapNodes = std::make_unique<detail::WaitNode[]>(cases.size());
    nodes = heapNodes.get();
  }

  detail::Waiter waiter;
  for (size_t i = 0; i < cases.size(); ++i) {
    nodes[i].waiter = &waiter;
    cases[i].source().add(&nodes[i]);
  }

  int chosen = -1;
  for (;;) {
    chosen = firstReady(cases);
    if (chosen >= 0) break;
    std::unique_lock lock(waiter.mu);
    if (IsZero(deadline)) {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; })) {
      break;  // deadline; a case that became ready at the same instant is left for the next wait
    }
    waiter.woken = false;
  }

  for (size_t i = 0; i < cases.size(); ++i) cases[i].source().remove(&nodes[i]);
  return chosen;
}

}  // namespace halvik::base
