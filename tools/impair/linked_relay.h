// What the UDP and TCP relays have in common: a link for each direction, the bound address,
// and a Close that runs the relay's own shutdown once.
#pragma once

#include <mutex>
#include <string>

#include "base/event.h"
#include "impair/relay.h"
#include "impair/shared_link.h"

namespace halvik::impair {

class LinkedRelay : public Relay {
 public:
  std::string Addr() const final { return addr_; }
  Counters Up() const final { return up_.counters.snapshot(); }
  Counters Down() const final { return down_.counters.snapshot(); }

  // Safe to call from several threads and more than once; closed_ is set before shutdown runs.
  void Close() final {
    std::lock_guard closing(closeMu_);
    if (closed_.IsSet()) return;
    closed_.Set();
    shutdown();
  }

 protected:
  explicit LinkedRelay(const RelayConfig& cfg) : up_(cfg.up), down_(cfg.down) {}

  // Stops listening, ends every flow or connection and joins the relay's threads.
  virtual void shutdown() = 0;

  SharedLink up_, down_;
  std::string addr_;  // set by the relay's constructor, before its threads start
  base::Event closed_;

 private:
  std::mutex closeMu_;
};

}  // namespace halvik::impair
