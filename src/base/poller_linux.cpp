// The poller over epoll, woken through an eventfd.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/poller.h"

namespace halvik::base {
namespace {

// Reserved for the eventfd: a descriptor added under this key would be taken for a wake-up and
// never reported.
constexpr uint64_t kWakeKey = ~uint64_t{0};

// EPOLLRDHUP makes the peer's closing of its sending side count as readable. Errors and hang-ups
// are reported by epoll without being asked for.
uint32_t eventsOf(bool read, bool write) {
  return (read ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u);
}

class epollPoller final : public Poller {
 public:
  epollPoller(int ep, int wake) : ep_(ep), wake_(wake) {}
  ~epollPoller() override {
    ::close(wake_);
    ::close(ep_);
  }

  Error Add(int fd, uint64_t key, bool read, bool write) override {
    return ctl(EPOLL_CTL_ADD, fd, key, read, write);
  }
  Error Modify(int fd, uint64_t key, bool read, bool write) override {
    return ctl(EPOLL_CTL_MOD, fd, key, read, write);
  }
  Error Remove(int fd) override {
    if (epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr) != 0) return Errno(errno, "epoll_ctl");
    return {};
  }

  Result<size_t> Wait(std::span<Event> out, Duration timeout) override {
    if (out.empty()) return size_t{0};
    // The buffer is a member so that its storage is reused between calls; it also bounds the
    // events by the size of out.
    got_.resize(out.size());
    // Rounded up, so that 200 microseconds waits 1 ms; rounding down would give 0 and make the
    // caller spin until its deadline.
    const int ms = timeout < Duration::zero()
                       ? -1
                       : int(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    int n = epoll_wait(ep_, got_.data(), int(got_.size()), ms);
    if (n < 0) {
      // A signal looks like a time-out, so a caller can get 0 before the timeout has passed.
      if (errno == EINTR) return size_t{0};
      return Errno(errno, "epoll_wait");
    }
    size_t k = 0;
    for (int i = 0; i < n; i++) {
      const epoll_event& e = got_[size_t(i)];
      if (e.data.u64 == kWakeKey) {
        // One read sets the counter back to zero, however many Wakes were added up. Without it the
        // eventfd would stay readable and every later Wait would return at once.
        uint64_t v;
        (void)!::read(wake_, &v, sizeof(v));
        continue;
      }
      out[k++] = Event{e.data.u64, (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                       (e.events & (EPOLLOUT | EPOLLERR)) != 0};
    }
    return k;
  }

  // The counter keeps its value until it is read, so a Wake that comes before Wait is not lost.
  void Wake() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

 private:
  Error ctl(int op, int fd, uint64_t key, bool read, bool write) {
    epoll_event e{};
    e.events = eventsOf(read, write);
    e.data.u64 = key;
    if (epoll_ctl(ep_, op, fd, &e) != 0) return Errno(errno, "epoll_ctl");
    return {};
  }

  const int ep_, wake_;
  std::vector<epoll_event> got_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::Make() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Errno(errno, "epoll_create1");
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // The error is taken before close, which may overwrite errno.
    Error err = Errno(errno, "eventfd");
    ::close(ep);
    return err;
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeKey;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &e) != 0) {
    Error err = Errno(errno, "epoll_ctl");
    ::close(wake);
    ::close(ep);
    return err;
  }
  return std::unique_ptr<Poller>(new epollPoller(ep, wake));
}

}  // namespace halvik::base
