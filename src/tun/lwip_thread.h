// The one thread that runs lwIP (NO_SYS mode): it processes queued commands, runs lwIP's
// timers and sleeps until the next timer or the next command. Every lwIP call of the bridge
// happens on it; other threads hand it work with Post or Call.
#pragma once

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
  // Queues a command; false (dropped) once the thread has stopped.
  bool Post(Command c);
  // Queues a function (allocates; for rare operations).
  bool Call(std::function<void()> fn);
  // Wakes the thread without a command.
  void Wake() { wake_.Put(); }
  // Runs what is queued, then ends the thread and waits for it. Idempotent.
  void Stop();
  // Whether the calling thread is the lwIP thread.
  bool OnThread() const { return std::this_thread::get_id() == id_; }

 private:
  void loop();
  void runQueued();

  std::function<void()> onWake_;
  std::mutex mu_;  // guards queue_ and stopping_
  std::vector<Command> queue_;
  std::vector<Command> running_;  // the batch being run; only the thread touches it
  bool stopping_ = false;
  base::Signal wake_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace halvik::tun
