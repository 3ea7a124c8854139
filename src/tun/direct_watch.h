// The direct sockets of UDP flows, watched for incoming datagrams by one thread: a socket that
// becomes readable is taken out of the watch and its callback runs (on the watching thread); the
// flow reads it dry elsewhere and then asks for it to be watched again. The thread starts with
// the first socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/poller.h"
#include "base/result.h"
#include "base/socket.h"

namespace halvik::tun {

class directWatch {
 public:
  directWatch() = default;
  ~directWatch() { stop(); }
  directWatch(const directWatch&) = delete;
  directWatch& operator=(const directWatch&) = delete;

  // Watches sock (which the watch keeps until forget) and returns its key; readable runs once
  // per readiness, until rearm. Fails when no thread or poller can be made, or once stopped.
  base::Result<uint64_t> watch(base::Socket sock, std::function<void()> readable);
  // Watches the socket of key again.
  void rearm(uint64_t key);
  // Stops watching key and closes its socket; its callback does not run after this returns
  // unless it is running now.
  void forget(uint64_t key);
  // Closes every socket and ends the thread. Idempotent.
  void stop();

 private:
  struct entry {
    base::Socket sock;
    std::function<void()> readable;
    bool watched = false;
  };
  void loop();
  void apply();  // the requests below; on the thread

  std::mutex mu_;  // guards all below; the poller is the thread's, called under mu_
  std::unordered_map<uint64_t, std::shared_ptr<entry>> entries_;
  std::vector<uint64_t> rearmed_;                 // keys to watch again
  std::vector<std::shared_ptr<entry>> retired_;  // forgotten: out of the poller, then closed
  uint64_t next_ = 1;
  bool stopped_ = false;
  std::unique_ptr<base::Poller> poller_;
  std::thread thread_;
};

}  // namespace halvik::tun
