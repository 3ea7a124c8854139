// The server's ends of in-memory connections that a test server holds, with the threads that
// serve them: on destruction every end is closed, which wakes its thread, and every thread is
// joined. Declared as the server's last member, it goes before anything those threads use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/mem_conn.h"

namespace halvik::session::testing {

class servedEnds {
 public:
  servedEnds() = default;
  servedEnds(const servedEnds&) = delete;
  servedEnds& operator=(const servedEnds&) = delete;
  ~servedEnds() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      for (auto& e : ends_) e->Close();
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  // Holds end until destruction; serve, when given, runs on a thread of its own.
  void keep(std::shared_ptr<memConn> end, std::function<void()> serve = {}) {
    std::lock_guard lk(mu_);
    ends_.push_back(std::move(end));
    if (serve) threads_.emplace_back(std::move(serve));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<memConn>> ends_;
  std::vector<std::thread> threads_;
};

}  // namespace halvik::session::testing
