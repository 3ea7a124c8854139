// The Linux TUN adapter: /dev/net/tun without packet information, one packet per read, with a
// wake descriptor so that Close ends a blocked read.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tun/open.h"
#include "tun/wg_device.h"

namespace halvik::tun {
namespace {

class linuxTUN final : public batchAdapter {
 public:
  linuxTUN(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~linuxTUN() override {
    Close();
    ::close(wake_);
  }

  // Wakes a blocked Read first, then closes the descriptor once no call is using it.
  base::Error Close() override {
    if (closed_.exchange(true)) return base::ErrClosed;
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    std::scoped_lock lock(rmu_, wmu_);
    ::close(fd_);
    fd_ = -1;
    return {};
  }

  int BatchSize() const override { return 1; }

  base::Result<int> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    std::lock_guard lock(rmu_);
    for (;;) {
      if (closed_) return base::ErrClosed;
      // Read first; wait only when nothing is queued (one system call per packet under load).
      ssize_t n = ::read(fd_, bufs[0].data() + offset, bufs[0].size() - offset);
      if (n >= 0) {
        sizes[0] = static_cast<size_t>(n);
        return 1;
      }
      if (errno != EAGAIN && errno != EINTR) return base::Errno(errno, "read");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno, "poll");
      if (fds[1].revents) return base::ErrClosed;
    }
  }

  base::Error Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    std::lock_guard lock(wmu_);
    if (closed_) return base::ErrClosed;
    for (auto b : bufs)
      if (::write(fd_, b.data() + offset, b.size() - offset) < 0) return base::Errno(errno, "write");
    return {};
  }

 private:
  std::mutex rmu_, wmu_;  // held by Read and Write while they use fd_
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

base::Error setMTU(const char* name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Errno(errno, "socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  base::Error err;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) err = base::Errno(errno, "set mtu");
  ::close(s);
  return err;
}

}  // namespace

base::Result<Opened> Open(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errno(errno, "open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return base::Errno(e, "create tun " + name);
  }
  std::string actual(ifr.ifr_name);
  if (auto err = setMTU(actual.c_str(), mtu)) {
    ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return base::Errno(e, "eventfd");
  }
  auto dev = std::make_shared<wgDevice>(std::make_unique<linuxTUN>(fd, wake));
  return Opened{std::move(dev), actual};
}

}  // namespace halvik::tun
