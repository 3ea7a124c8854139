// The one thread that runs lwIP (NO_SYS mode): it processes queued commands, runs lwIP's
// timers and sleeps until the next timer or the next command; other threads hand it work with
// Post or Call. lwIP runs only under the thread's stack lock, which the thread holds while it
// works: "on the lwIP thread" in the bridge means under that lock. A thread that posts work
// while no thread holds the lock takes it and runs the work itself, and the device's read loop
// feeds packets in the same way (RunIfIdle): under load most work then needs no wake-up of
// the lwIP thread. Whoever holds the lock runs every queued command before releasing it, so
// work queued by the holder itself (an lwIP callback scheduling more), or by another thread
// while the holder has still to look at the queue, wakes no thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace halvik::tun {

class lwipThread {
 public:
  // A unit of work without heap allocation: run(obj, arg) on the lwIP thread; keep holds obj
  // alive until then.
  struct Command {
    void (*run)(void* obj, uintptr_t arg) = nullptr;
    std::shared_ptr<void> keep;
    void* obj = nullptr;
    uintptr_t arg = 0;
  };

  lwipThread() = default;
  lwipThread(const lwipThread&) = delete;
  lwipThread& operator=(const lwipThread&) = delete;
  ~lwipThread() { Stop(); }

  // Initialises lwIP (once per process) and starts the thread; onWake runs on the thread at
  // every wake-up before the queued commands (the bridge drains its inbound packets there).
  void Start(std::function<void()> onWake);
  // Queues a command, and runs it at once on the calling thread when the stack is idle; false
  // (dropped) once the thread has stopped. The caller must hold no lock that a command takes.
  bool Post(Command c);
  // Queues a command for whoever holds the stack lock next (the caller itself, once its current
  // work is done, when it holds the lock) and never runs it inside this call: for callers that
  // may hold locks a command takes (a stream's readiness hook); false once stopped.
  bool Defer(Command c);
  // Queues a function (allocates; for rare operations).
  bool Call(std::function<void()> fn);
  // Wakes the thread without a command.
  void Wake() { wake_.Put(); }
  // How many times the thread has been woken by a signal rather than by its timer.
  uint64_t Woken() const { return woken_.load(std::memory_order_relaxed); }
  // Runs fn under the stack lock on the calling thread if no thread holds it now; false, and
  // fn not run, otherwise.
  template <class F>
  bool RunIfIdle(F&& fn) {
    if (holding()) return false;
    std::unique_lock lock(stackMu_, std::try_to_lock);
    if (!lock) return false;
    take();
    fn();
    runQueued();
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    return true;
  }
  // Runs what is queued, then ends the thread and waits for it. Idempotent.
  void Stop();

 private:
  void loop();
  void runQueued();
  // Marks the stack as held by the calling thread, which will look at the queue.
  void take();
  // Queues c; false once stopped. seen: a holder will still look at the queue and run c.
  bool enqueue(Command c, bool& seen);
  // Whether the calling thread holds the stack lock.
  bool holding() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  std::function<void()> onWake_;
  std::mutex stackMu_;  // held while lwIP runs
  std::atomic<std::thread::id> owner_{};  // the thread that holds stackMu_, if any
  std::mutex mu_;       // guards queue_, draining_ and stopping_
  std::vector<Command> queue_;
  bool draining_ = false;  // the holder has yet to find the queue empty
  std::vector<Command> running_;  // the batch being run; under stackMu_
  bool stopping_ = false;
  base::Signal wake_;
  std::atomic<uint64_t> woken_{0};
  std::thread thread_;
};

}  // namespace halvik::tun
