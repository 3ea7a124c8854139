// The destination sockets of one client session's relays, so that the session's end can close
// them: a relay blocked writing to a destination that reads nothing, or reading from one that
// sends nothing, then returns at once.
#pragma once

#include <mutex>
#include <unordered_set>

#include "base/socket.h"

namespace halvik::server {

class relaySockets {
 public:
  // Records s until untrack; false (s not recorded) once closeAll has run.
  bool track(base::Socket& s);
  void untrack(base::Socket& s);
  // Closes every recorded socket and refuses later ones.
  void closeAll();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<base::Socket*> open_;
};

}  // namespace halvik::server
