// The session streams that the bridge's relays are using, so that closing the bridge can wake a
// relay blocked in one of them (a full window, a send budget, a destination that stopped
// reading) instead of waiting for the session to end.
#pragma once

#include <mutex>
#include <set>

#include "tun/stream.h"

namespace halvik::tun {

class liveStreams {
 public:
  // Registers st for as long as the returned guard lives; a registry already closed closes st at
  // once (its relay then ends on its first call).
  class guard {
   public:
    guard(liveStreams& reg, StreamPtr st);
    ~guard();
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

   private:
    liveStreams& reg_;
    StreamPtr st_;
  };

  // Closes every registered stream and every later one.
  void closeAll();

 private:
  std::mutex mu_;
  std::set<StreamPtr> live_;
  bool closed_ = false;
};

}  // namespace halvik::tun
