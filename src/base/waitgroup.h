// Counts running tasks; Wait blocks until every one has called Done.
#pragma once

#include <condition_variable>
#include <mutex>

namespace halvik::base {

class WaitGroup {
 public:
  // Adds n (may be negative) to the count. The count going below zero is a programming error
  // and aborts.
  void Add(int n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace halvik::base
