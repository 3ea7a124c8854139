// The poller over WSAPoll: the watched sockets are polled together with a loopback waker on
// each Wait (a plain fallback, linear in the sockets watched).
#include "socket_headers.h"

#include <unordered_map>
#include <vector>

#include "base/poller.h"
#include "base/socket_sys.h"
#include "loopback_waker.h"

namespace halvik::base {
namespace {

// What Wait needs to know of a socket: the key to report and the WSAPoll events to ask for.
struct watched {
  uint64_t key;
  short events;
};

short eventsOf(bool read, bool write) { return short((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0)); }

class wsaPoller final : public Poller {
 public:
  explicit wsaPoller(int wake) : wake_(wake) {}
  ~wsaPoller() override { CloseSocket(wake_); }

  Error Add(int fd, uint64_t key, bool read, bool write) override {
    // emplace leaves an existing entry as it was, so adding a socket twice fails without changing
    // its key or directions.
    if (!fds_.emplace(fd, watched{key, eventsOf(read, write)}).second) return Errno(EEXIST, "poller add");
    return {};
  }
  Error Modify(int fd, uint64_t key, bool read, bool write) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return Errno(ENOENT, "poller modify");
    it->second = watched{key, eventsOf(read, write)};
    return {};
  }
  Error Remove(int fd) override {
    if (fds_.erase(fd) == 0) return Errno(ENOENT, "poller remove");
    return {};
  }

  Result<size_t> Wait(std::span<Event> out, Duration timeout) override {
    if (out.empty()) return size_t{0};
    // The poll list is built anew from the map on each call. The waker takes slot 0 and has no
    // key, so the socket in polled_[i] has its key in keys_[i - 1].
    polled_.clear();
    keys_.clear();
    polled_.push_back(WSAPOLLFD{SOCKET(wake_), POLLRDNORM, 0});
    for (const auto& [fd, w] : fds_) {
      polled_.push_back(WSAPOLLFD{SOCKET(fd), w.events, 0});
      keys_.push_back(w.key);
    }
    // Rounded up to whole milliseconds, so that a short wait does not become 0 and return at once.
    const INT ms = timeout < Duration::zero()
                       ? -1
                       : INT(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    int n = WSAPoll(polled_.data(), ULONG(polled_.size()), ms);
    if (n < 0) return Errno(LastSocketError(), "WSAPoll");
    // Drained here, or the waker would stay readable and end the following Waits too.
    if (polled_[0].revents & POLLRDNORM) DrainLoopbackWaker(wake_);
    size_t k = 0;
    // When out is full the remaining ready sockets are passed over; a later poll reports them
    // again while they stay ready.
    for (size_t i = 1; i < polled_.size() && k < out.size(); i++) {
      const short r = polled_[i].revents;
      if (r == 0) continue;
      // WSAPoll sets these flags without being asked. All three count as readable, but only
      // POLLERR also counts as writable.
      const bool failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      out[k++] = Event{keys_[i - 1], (r & POLLRDNORM) != 0 || failed,
                       (r & POLLWRNORM) != 0 || (r & POLLERR) != 0};
    }
    return k;
  }

  // Sends on the same socket that Wait polls. It touches nothing but wake_, which is constant, so
  // the map needs no lock as long as only the waiting thread uses it.
  void Wake() override {
    const char one = 1;
    (void)::send(SOCKET(wake_), &one, 1, 0);
  }

 private:
  const int wake_;
  std::unordered_map<int, watched> fds_;
  std::vector<WSAPOLLFD> polled_;
  std::vector<uint64_t> keys_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::Make() {
  int wake = OpenLoopbackWaker();
  if (wake < 0) return Errno(LastSocketError(), "wake socket");
  return std::unique_ptr<Poller>(new wsaPoller(wake));
}

}  // namespace halvik::base
