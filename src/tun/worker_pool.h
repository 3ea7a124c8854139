// A fixed number of threads that run queued jobs: work that must block (a dial) borrows one for
// as long as it runs, instead of a thread made for it. The threads start with the first job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvik::tun {

class workerPool {
 public:
  // threads at most, each named name.
  workerPool(size_t threads, const char* name) : size_(threads), name_(name) {}
  ~workerPool() { stop(); }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues job; false (job not run) once stopped, or when not even one thread could be made.
  bool run(std::function<void()> job);
  // Runs what is queued, then ends the threads and waits for them. Idempotent.
  void stop();

 private:
  void work();

  const size_t size_;
  const char* const name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace halvik::tun
