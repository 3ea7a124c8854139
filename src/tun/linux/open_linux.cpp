// The Linux TUN adapter: /dev/net/tun without packet information, one packet per read, with a
// wake descriptor so that Close ends a blocked read. Where the kernel allows, the device
// carries a virtio-net header and TCP segmentation offload: large TCP packets come in unsegmented
// with their checksums left to us, and go out large for the kernel to segment.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tun/linux/vnet_header.h"
#include "tun/open.h"
#include "tun/wg_device.h"

namespace halvik::tun {
namespace {

class linuxTUN final : public batchAdapter {
 public:
  // With offload, every packet carries a virtio-net header and TCP packets may be as long as an
  // IP packet can be; mtu is what the kernel's segments are cut to.
  linuxTUN(int fd, int wake, bool offload, size_t mtu)
      : fd_(fd), wake_(wake), offload_(offload), mtu_(mtu) {}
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
  size_t MaxPacket() const override { return offload_ ? kMaxPacket : 0; }
  bool Checked(int) const override { return checked_; }

  base::Result<int> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    std::lock_guard lock(rmu_);
    for (;;) {
      if (closed_) return base::ErrClosed;
      // Read first; wait only when nothing is queued (one system call per packet under load).
      // The virtio-net header goes into the headroom in front of the packet.
      size_t hdr = offload_ ? kVnetHeaderLen : 0;
      uint8_t* at = bufs[0].data() + offset - hdr;
      ssize_t n = ::read(fd_, at, bufs[0].size() - offset + hdr);
      if (n >= 0) {
        if (static_cast<size_t>(n) < hdr) return 0;
        std::span<uint8_t> pkt(at + hdr, static_cast<size_t>(n) - hdr);
        checked_ = false;
        if (offload_) {
          auto h = vnetHeader::Parse(std::span<const uint8_t, kVnetHeaderLen>(at, kVnetHeaderLen));
          if (FinishRead(h, pkt)) return 0;  // dropped, as a corrupt packet would be
          // Made here, or checked by the kernel.
          checked_ = h.Flags & (vnetHeader::kNeedsCsum | vnetHeader::kDataValid);
        }
        sizes[0] = pkt.size();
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
    for (auto b : bufs) {
      auto pkt = b.subspan(offset);
      ssize_t n;
      if (!offload_) {
        n = ::write(fd_, pkt.data(), pkt.size());
      } else {
        // Header, then the packet; a large TCP packet's headers go from a copy whose checksum
        // field the kernel completes per segment.
        uint8_t vh[kVnetHeaderLen];
        size_t hl = pkt.size() > mtu_ ? TCPHeadersLen(pkt) : 0;
        std::memcpy(headers_, pkt.data(), hl);
        PrepareWrite(std::span<uint8_t>(headers_, hl), pkt.size(), mtu_).Put(vh);
        iovec iov[3] = {{vh, sizeof vh},
                        {headers_, hl},
                        {const_cast<uint8_t*>(pkt.data() + hl), pkt.size() - hl}};
        n = ::writev(fd_, iov, 3);
      }
      if (n < 0) return base::Errno(errno, "write");
    }
    return {};
  }

 private:
  std::mutex rmu_, wmu_;  // held by Read and Write while they use fd_
  int fd_;
  int wake_;
  const bool offload_;
  bool checked_ = false;  // of the packet last read; rmu_
  const size_t mtu_;
  uint8_t headers_[60 + 60];  // the IP and TCP headers of a large packet being written; wmu_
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

// Creates the device, with a virtio-net header when vnet is set; its descriptor.
base::Result<int> create(const std::string& name, bool vnet, std::string& actual) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errno(errno, "open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return base::Errno(e, "create tun " + name);
  }
  actual = ifr.ifr_name;
  return fd;
}

// Turns on checksum and TCP segmentation offload; false when the kernel refuses.
bool offload(int fd) {
  int size = kVnetHeaderLen;
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return false;
  return ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
}

}  // namespace

base::Result<Opened> Open(const std::string& name, int mtu) {
  std::string actual;
  bool vnet = true;
  auto fd = create(name, true, actual);
  if (fd && !offload(*fd)) {
    // Without offload the header only costs: plain packets on a device made again.
    ::close(*fd);
    fd = base::New("no offload");
  }
  if (!fd) {
    vnet = false;
    fd = create(name, false, actual);
    if (!fd) return fd.error();
  }
  if (auto err = setMTU(actual.c_str(), mtu)) {
    ::close(*fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(*fd);
    return base::Errno(e, "eventfd");
  }
  auto dev = std::make_shared<wgDevice>(
      std::make_unique<linuxTUN>(*fd, wake, vnet, static_cast<size_t>(mtu)));
  return Opened{std::move(dev), actual};
}

}  // namespace halvik::tun
