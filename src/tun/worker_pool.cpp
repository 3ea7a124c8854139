#include "tun/worker_pool.h"

#include "base/thread_name.h"
#include "tun/spawn.h"

namespace halvik::tun {

bool workerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    while (threads_.size() < size_) {
      std::thread t;
      if (!startThread(t, [this] { work(); })) break;
      threads_.push_back(std::move(t));
    }
    if (threads_.empty()) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void workerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void workerPool::work() {
  base::NameThread(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped, and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
}

}  // namespace halvik::tun
