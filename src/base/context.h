// Cancellation and deadlines passed down a call tree (Go's context). A Context is a cheap
// copyable handle; copies share one state. Cancelling a context cancels all its children.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/event.h"
#include "base/time.h"

namespace halvik::base {

class OnceCallback;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // The root: never cancelled, no deadline. A default-constructed Context is the same.
  Context() = default;
  static Context Background() { return Context(); }

  // Set when the context is cancelled or its deadline passes.
  const Event& Done() const;
  // No error while live; then ErrCanceled or ErrContextDeadline.
  Error Err() const;
  // The deadline, or the zero Time when there is none.
  Time Deadline() const;

  // A child cancelled by calling the returned function (idempotent, any thread) or with its
  // parent.
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also cancelled with ErrContextDeadline at the deadline (or the parent's, if
  // earlier).
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Now() + d);
}

// A registration made by AfterFunc. Stop (or destruction) unregisters; see AfterFunc.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&&) noexcept = default;
  AfterFuncHandle& operator=(AfterFuncHandle&& other) noexcept;
  ~AfterFuncHandle() { Stop(); }

  // True when fn had not started and now never will. When fn is running on another thread,
  // waits for it to return (a caller may free what fn touches as soon as Stop returns).
  bool Stop();

 private:
  friend AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);
  AfterFuncHandle(std::shared_ptr<Context::State> ctx, std::shared_ptr<OnceCallback> cb)
      : ctx_(std::move(ctx)), cb_(std::move(cb)) {}
  std::shared_ptr<Context::State> ctx_;
  std::shared_ptr<OnceCallback> cb_;
};

// Runs fn once when ctx is cancelled, on the cancelling thread (or the timer thread for a
// deadline); when ctx is already done, runs it now on this thread. fn must not block. A
// context that can never be cancelled never runs fn.
[[nodiscard]] AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

// Sleeps for d or until ctx is done; returns ctx.Err() when cut short, else no error.
Error Sleep(const Context& ctx, Duration d);

}  // namespace halvik::base
