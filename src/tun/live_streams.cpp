#include "tun/live_streams.h"

#include <vector>

namespace halvik::tun {

liveStreams::guard::guard(liveStreams& reg, StreamPtr st) : reg_(reg), st_(std::move(st)) {
  bool closed;
  {
    std::lock_guard lock(reg_.mu_);
    closed = reg_.closed_;
    if (!closed) reg_.live_.insert(st_);
  }
  if (closed) st_->Close();
}

liveStreams::guard::~guard() {
  std::lock_guard lock(reg_.mu_);
  reg_.live_.erase(st_);
}

void liveStreams::closeAll() {
  std::vector<StreamPtr> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open.assign(live_.begin(), live_.end());
  }
  for (const StreamPtr& st : open) st->Close();
}

}  // namespace halvik::tun
