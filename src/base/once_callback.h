// A callback that runs at most once and can be cancelled from another thread without racing
// its run: Cancel either prevents the run or waits until a run in progress has finished (unless
// Cancel is called from inside the callback itself).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace halvik::base {

class OnceCallback {
 public:
  explicit OnceCallback(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  // Runs the callback unless it already ran or was cancelled; true when this call ran it.
  bool Run();
  // Prevents a run that has not started (true). When a run has started, waits until it ends
  // (unless called from the callback itself) and returns false.
  bool Cancel();

 private:
  enum class State { Pending, Running, Ran, Cancelled };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Pending;
  std::thread::id runner_;
  std::function<void()> fn_;
};

}  // namespace halvik::base
