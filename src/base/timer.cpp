#include "base/timer.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/once_callback.h"

namespace halvik::base {
namespace {

// The process's timer thread and its schedule. Stopped timers stay in the heap until their
// time comes; running a cancelled callback is a no-op.
class TimerThread {
 public:
  static TimerThread& get() {
    static TimerThread* t = new TimerThread;  // lives for the whole process
    return *t;
  }

  void schedule(Time at, std::shared_ptr<OnceCallback> cb) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      earliest = heap_.empty() || at < heap_.top().at;
      heap_.push(Entry{at, seq_++, std::move(cb)});
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Time at;
    uint64_t seq;  // keeps equal times in scheduling order
    std::shared_ptr<OnceCallback> cb;
    bool operator>(const Entry& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  TimerThread() : thread_([this] { loop(); }) { thread_.detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Time at = heap_.top().at;
      if (Now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::shared_ptr<OnceCallback> cb = heap_.top().cb;
      heap_.pop();
      lock.unlock();
      cb->Run();
      cb.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  uint64_t seq_ = 0;
  std::thread thread_;
};

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    cb_ = std::move(other.cb_);
  }
  return *this;
}

Timer Timer::At(Time at, std::function<void()> fn) {
  auto cb = std::make_shared<OnceCallback>(std::move(fn));
  TimerThread::get().schedule(at, cb);
  return Timer(std::move(cb));
}

bool Timer::Stop() {
  if (!cb_) return false;
  bool stopped = cb_->Cancel();
  cb_.reset();
  return stopped;
}

}  // namespace halvik::base
