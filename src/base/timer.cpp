#include "base/timer.h"

#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include "base/once_callback.h"
#include "base/thread_name.h"

namespace halvik::base {
namespace {

// The process's timer thread and its schedule, ordered by time and then by scheduling order.
class TimerThread {
 public:
  static TimerThread& get() {
    static TimerThread* t = new TimerThread;  // lives for the whole process
    return *t;
  }

  Timer::Key schedule(Time at, std::shared_ptr<OnceCallback> cb) {
    bool earliest;
    Timer::Key key;
    {
      std::lock_guard lock(mu_);
      key = {at, seq_++};
      earliest = schedule_.empty() || key < schedule_.begin()->first;
      schedule_.emplace(key, std::move(cb));
    }
    if (earliest) cv_.notify_one();
    return key;
  }

  void forget(const Timer::Key& key) {
    std::lock_guard lock(mu_);
    schedule_.erase(key);
  }

 private:
  // Named, so that it does not carry the name of whichever task first set a timer.
  TimerThread() {
    std::thread([this] {
      NameThread("halvik-timer");
      loop();
    }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (schedule_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = schedule_.begin();
      if (Time when = first->first.first; Now() < when) {
        // A copy: the entry may be erased while this thread waits.
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<OnceCallback> cb = std::move(first->second);
      schedule_.erase(first);
      lock.unlock();
      cb->Run();
      cb.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Timer::Key, std::shared_ptr<OnceCallback>> schedule_;
  uint64_t seq_ = 0;
};

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    cb_ = std::move(other.cb_);
    key_ = other.key_;
  }
  return *this;
}

Timer Timer::At(Time at, std::function<void()> fn) {
  auto cb = std::make_shared<OnceCallback>(std::move(fn));
  Key key = TimerThread::get().schedule(at, cb);
  return Timer(std::move(cb), key);
}

bool Timer::Stop() {
  if (!cb_) return false;
  bool stopped = cb_->Cancel();
  if (stopped) TimerThread::get().forget(key_);
  cb_.reset();
  return stopped;
}

}  // namespace halvik::base
