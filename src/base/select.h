// One wait over several primitives (Signal, Queue, Event, a Context's Done) and a deadline.
//
// Each primitive owns a WaitSource: a list of the Selects currently waiting on it. A Select
// registers on every source first and only then tests the cases, and a source wakes every
// registered waiter after each change that may make a case ready, so a change that lands
// between the test and the wait is never missed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>

#include "base/time.h"

namespace halvik::base {

namespace detail {
struct Waiter;
// A waiter's entry in one source's list.
struct WaitNode {
  Waiter* waiter = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
};
}  // namespace detail

// The list of Selects waiting on one primitive.
class WaitSource {
 public:
  WaitSource() = default;
  WaitSource(const WaitSource&) = delete;
  WaitSource& operator=(const WaitSource&) = delete;

  // Wakes every registered waiter. Call after any change that may make a case ready; costs one
  // atomic load when nobody waits. The change must be visible (a seq_cst write, or one made
  // under a mutex that the case's test also takes) before this is called.
  void Notify() const;

  void add(detail::WaitNode* n) const;
  void remove(detail::WaitNode* n) const;

 private:
  mutable std::mutex mu_;
  mutable detail::WaitNode* head_ = nullptr;
  mutable std::atomic<int> count_{0};
};

// One case of a Select: a source and a test that reports whether the case is ready. The test
// may consume what it reports (a Signal's case takes the signal).
class Case {
 public:
  using Test = bool (*)(const void* self);
  Case(const WaitSource& source, const void* self, Test test)
      : source_(&source), self_(self), test_(test) {}

  const WaitSource& source() const { return *source_; }
  bool test() const { return test_(self_); }

 private:
  const WaitSource* source_;
  const void* self_;
  Test test_;
};

// Waits until one of the cases is ready or the deadline passes. Returns the index of the first
// ready case in list order, or -1 when the deadline passed first. The zero Time waits without
// a deadline. List order is priority: a case that is always ready hides the ones after it, so
// put a cancellation (ctx.Done()) before a busy signal.
int Select(std::span<const Case> cases, Time deadline = Time{});
inline int Select(std::initializer_list<Case> cases, Time deadline = Time{}) {
  return Select(std::span<const Case>(cases.begin(), cases.size()), deadline);
}

}  // namespace halvik::base
