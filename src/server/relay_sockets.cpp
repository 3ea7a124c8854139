#include "server/relay_sockets.h"

namespace halvik::server {

bool relaySockets::track(base::Socket& s) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  open_.insert(&s);
  return true;
}

void relaySockets::untrack(base::Socket& s) {
  std::lock_guard lk(mu_);
  open_.erase(&s);
}

void relaySockets::closeAll() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (base::Socket* s : open_) (void)s->Close();
  open_.clear();
}

}  // namespace halvik::server
