#include "tun/lwip_thread.h"

#include <chrono>
#include <mutex>

#include "base/thread_name.h"
#include "base/time.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/timeouts.h"
}

// lwIP's clock: milliseconds of the monotonic clock.
extern "C" u32_t sys_now(void) {
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                halvik::base::Now().time_since_epoch())
                                .count());
}

namespace halvik::tun {
namespace {

// Longest sleep between two looks at lwIP's timers.
constexpr auto kMaxSleep = std::chrono::milliseconds(250);

}  // namespace

void lwipThread::Start(std::function<void()> onWake) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { lwip_init(); });
  onWake_ = std::move(onWake);
  thread_ = std::thread([this] { loop(); });
}

void lwipThread::take() {
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  draining_ = true;
}

bool lwipThread::enqueue(Command c, bool& seen) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(c));
  seen = draining_;
  return true;
}

bool lwipThread::Post(Command c) {
  bool seen;
  if (!enqueue(std::move(c), seen)) return false;
  // Otherwise a holder may have found the queue empty already: the thread runs it.
  if (!seen && !holding() && !RunIfIdle([] {})) wake_.Put();
  return true;
}

bool lwipThread::Defer(Command c) {
  bool seen;
  if (!enqueue(std::move(c), seen)) return false;
  if (!seen && !holding()) wake_.Put();
  return true;
}

bool lwipThread::Call(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  Command c;
  c.run = [](void* obj, uintptr_t) {
    auto* f = static_cast<std::function<void()>*>(obj);
    (*f)();
    delete f;
  };
  c.obj = boxed;
  if (Post(std::move(c))) return true;
  delete boxed;
  return false;
}

void lwipThread::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.Put();
  if (thread_.joinable()) thread_.join();
}

void lwipThread::runQueued() {
  // Commands may post more (run here too, not left for later).
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      running_.swap(queue_);
    }
    for (auto& c : running_) c.run(c.obj, c.arg);
    running_.clear();  // keeps its capacity for the next batch
  }
}

void lwipThread::loop() {
  base::NameThread("halvik-lwip");
  for (;;) {
    std::chrono::milliseconds sleep;
    {
      std::lock_guard run(stackMu_);
      take();
      if (onWake_) onWake_();
      runQueued();
      sys_check_timeouts();
      runQueued();
      sleep = std::chrono::milliseconds(sys_timeouts_sleeptime());
      owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_ && queue_.empty()) break;
    }
    if (sleep > kMaxSleep) sleep = kMaxSleep;
    if (wake_.WaitUntil(base::Now() + sleep)) woken_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace halvik::tun
