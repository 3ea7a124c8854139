#include "base/once_callback.h"

namespace halvik::base {

bool OnceCallback::Run() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Pending) return false;
    state_ = State::Running;
    runner_ = std::this_thread::get_id();
    fn = std::move(fn_);
  }
  fn();
  fn = nullptr;  // release what the callback captured before anyone is told it ended
  std::lock_guard lock(mu_);
  state_ = State::Ran;
  cv_.notify_all();
  return true;
}

bool OnceCallback::Cancel() {
  std::unique_lock lock(mu_);
  switch (state_) {
    case State::Pending: {
      state_ = State::Cancelled;
      std::function<void()> dropped = std::move(fn_);
      lock.unlock();  // what the callback captured is released outside the lock
      return true;
    }
    case State::Running:
      if (runner_ != std::this_thread::get_id())
        cv_.wait(lock, [&] { return state_ == State::Ran; });
      return false;
    case State::Ran:
    case State::Cancelled:
      return false;
  }
  return false;
}

}  // namespace halvik::base
