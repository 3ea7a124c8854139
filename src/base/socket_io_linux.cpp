// The POSIX half of the sockets: descriptors woken through eventfd and waited on with ppoll,
// scatter-gather and segmented sends.
#include "base/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/socket_state.h"

namespace halvik::base {

namespace {

// Room for one destination or source address option of either family.
constexpr size_t kAddressControl = CMSG_SPACE(sizeof(in6_pktinfo));

// The destination address in a received datagram's options; empty when there is none. family:
// the socket's.
SockAddr destinationOf(msghdr& msg, int family) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
      if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = info.ipi_addr;
        return SockAddr(reinterpret_cast<const sockaddr*>(&a), sizeof(a));
      }
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&a.sin6_addr.s6_addr[12], &info.ipi_addr, 4);
      return SockAddr(reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = info.ipi6_addr;
      return SockAddr(reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
  }
  return {};
}

// Writes the option that sends a datagram from the address of from into control (at least
// kAddressControl bytes); returns its length.
size_t sourceOption(const SockAddr& from, char* control) {
  auto* cm = reinterpret_cast<cmsghdr*>(control);
  if (from.family() == AF_INET) {
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(from.get())->sin_addr;
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
    return CMSG_SPACE(sizeof(info));
  }
  in6_pktinfo info{};
  info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(from.get())->sin6_addr;
  cm->cmsg_level = IPPROTO_IPV6;
  cm->cmsg_type = IPV6_PKTINFO;
  cm->cmsg_len = CMSG_LEN(sizeof(info));
  std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
  return CMSG_SPACE(sizeof(info));
}

}  // namespace

// ---- State ----

Result<std::shared_ptr<Socket::State>> Socket::State::Make(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    Error err = Errno(errno, "fcntl");
    ::close(fd);
    return err;
  }
  int wr = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int ww = wr < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ww < 0) {
    Error err = Errno(errno, "eventfd");
    if (wr >= 0) ::close(wr);
    ::close(fd);
    return err;
  }
  return std::shared_ptr<State>(new State(fd, wr, ww));
}

void Socket::State::release() {
  if (released_) return;
  released_ = true;
  if (!detached_) passOnUnread();
  if (!detached_) ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool Socket::State::wait(Dir d) {
  pollfd fds[2] = {{fd_, short(d == Dir::Read ? POLLIN : POLLOUT), 0},
                   {wake_[int(d)], POLLIN, 0}};
  timespec ts{};
  timespec* tsp = nullptr;
  Time dl = deadline(d);
  if (!IsZero(dl)) {
    auto left = std::chrono::duration_cast<Duration>(dl - Now()).count();
    if (left <= 0) return false;
    ts.tv_sec = left / 1000000000;
    ts.tv_nsec = left % 1000000000;
    tsp = &ts;
  }
  int n = ppoll(fds, 2, tsp, nullptr);
  if (n <= 0) return false;
  if (fds[1].revents & POLLIN) {
    uint64_t v;
    (void)!::read(wake_[int(d)], &v, sizeof(v));
  }
  return fds[0].revents != 0;
}

void Socket::State::wake(Dir d) {
  uint64_t one = 1;
  (void)!::write(wake_[int(d)], &one, sizeof(one));
}

// ---- Socket ----

Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  if (!s_) return ErrClosed;
  if (buf.empty()) return size_t{0};
  auto n = s_->io(Dir::Read, "read",
                  [&](int fd) { return long(::recv(fd, buf.data(), buf.size(), 0)); });
  if (!n) return n.error();
  if (*n == 0) return ErrEOF;
  return size_t(*n);
}

Error Socket::Write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (!s_) return ErrClosed;
  State::Use use(*s_);
  if (use.error()) return use.error();
  // One holder of the write direction for the whole buffer, so writers never interleave.
  std::lock_guard<std::mutex> lock(s_->dirMutex(Dir::Write));
  iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                  {const_cast<uint8_t*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      first++;
      continue;
    }
    if (s_->closed()) return ErrClosed;
    if (s_->deadlinePassed(Dir::Write)) return ErrDeadlineExceeded;
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = size_t(2 - first);
    ssize_t n = ::sendmsg(s_->fd(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno(errno, "write");
      s_->wait(Dir::Write);
      continue;
    }
    for (size_t left = size_t(n); left > 0 && first < 2;) {
      size_t k = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + k;
      iov[first].iov_len -= k;
      left -= k;
      if (iov[first].iov_len == 0) first++;
    }
  }
  return {};
}

Error Socket::Send(std::span<const uint8_t> datagram) {
  if (!s_) return ErrClosed;
  auto n = s_->io(Dir::Write, "write", [&](int fd) {
    return long(::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL));
  });
  return n ? Error{} : n.error();
}

Error Socket::SendSegmented(std::span<const std::span<const uint8_t>> datagrams) {
  if (!s_) return ErrClosed;
  constexpr size_t kMax = 64;
  if (datagrams.empty() || datagrams.size() > kMax) return New("segmented send: bad datagram count");
  iovec iov[kMax];
  const size_t seg = datagrams[0].size();
  for (size_t i = 0; i < datagrams.size(); i++) {
    const size_t n = datagrams[i].size();
    if (n == 0 || n > seg || (n < seg && i + 1 < datagrams.size()) || seg > 0xFFFF)
      return New("segmented send: datagrams of unequal size");
    iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), n};
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = datagrams.size();
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = uint16_t(seg);
  std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
  auto n = s_->io(Dir::Write, "write", [&](int fd) { return long(::sendmsg(fd, &msg, MSG_NOSIGNAL)); });
  return n ? Error{} : n.error();
}

Result<size_t> Socket::RecvFrom(std::span<uint8_t> buf, SockAddr* from, bool* truncated,
                                const std::function<void()>* beforeWait) {
  if (!s_) return ErrClosed;
  SockAddr tmp;
  SockAddr* a = from ? from : &tmp;
  for (;;) {
    auto n = s_->io(Dir::Read, "read", [&](int fd) {
      *a->lenPtr() = sizeof(sockaddr_storage);
      return long(::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, a->get(), a->lenPtr()));
    }, beforeWait);
    if (!n) return n.error();
    const size_t got = std::min(size_t(*n), buf.size());
    if (s_->diverted(*a, buf.first(got), got)) continue;
    if (truncated) *truncated = size_t(*n) > buf.size();
    return got;
  }
}

Error Socket::SendTo(std::span<const uint8_t> datagram, const SockAddr& to, const SockAddr* from) {
  if (!s_) return ErrClosed;
  if (from) {
    const std::span<const uint8_t> one[] = {datagram};
    return SendBatchTo(one, to, from);
  }
  auto n = s_->io(Dir::Write, "write", [&](int fd) {
    return long(::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.len()));
  });
  return n ? Error{} : n.error();
}

Error Socket::CloseWrite() {
  if (!s_) return ErrClosed;
  State::Use use(*s_);
  if (use.error()) return use.error();
  if (::shutdown(s_->fd(), SHUT_WR) < 0) return Errno(errno, "shutdown");
  return {};
}

Result<size_t> Socket::RecvBatch(std::span<DatagramSlot> slots) {
  if (!s_) return ErrClosed;
  const size_t count = std::min(slots.size(), kMaxBatch);
  if (count == 0) return size_t(0);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  alignas(cmsghdr) char control[kMaxBatch][kAddressControl];
  auto n = s_->io(Dir::Read, "read", [&](int fd) {
    for (size_t i = 0; i < count; i++) {
      iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = slots[i].from.get();
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
    }
    return long(::recvmmsg(fd, msgs, unsigned(count), MSG_DONTWAIT, nullptr));
  });
  if (!n) return n.error();
  for (size_t i = 0; i < size_t(*n); i++) {
    DatagramSlot& d = slots[i];
    *d.from.lenPtr() = msgs[i].msg_hdr.msg_namelen;
    d.to = destinationOf(msgs[i].msg_hdr, d.from.family());
    d.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    d.n = std::min(size_t(msgs[i].msg_len), d.buf.size());
  }
  return size_t(*n);
}

Result<size_t> Socket::RecvCoalesced(std::span<uint8_t> buf, size_t* segment, bool* truncated,
                                     const std::function<void()>* beforeWait) {
  if (!s_) return ErrClosed;
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  SockAddr from;
  for (;;) {
    auto n = s_->io(Dir::Read, "read", [&](int fd) {
      msg = {};
      msg.msg_name = from.get();
      msg.msg_namelen = sizeof(sockaddr_storage);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      return long(::recvmsg(fd, &msg, 0));
    }, beforeWait);
    if (!n) return n.error();
    *from.lenPtr() = msg.msg_namelen;
    const size_t got = std::min(size_t(*n), buf.size());
    *segment = got;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
      if (size > 0) *segment = size_t(size);
    }
    if (s_->diverted(from, buf.first(got), *segment)) continue;
    if (truncated) *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return got;
  }
}

Error Socket::SendBatchTo(std::span<const std::span<const uint8_t>> datagrams, const SockAddr& to,
                          const SockAddr* from) {
  if (!s_) return ErrClosed;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  alignas(cmsghdr) char control[kAddressControl];  // the same option for every datagram
  const size_t controlLen = from ? sourceOption(*from, control) : 0;
  while (!datagrams.empty()) {
    const size_t count = std::min(datagrams.size(), kMaxBatch);
    for (size_t i = 0; i < count; i++) {
      iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
      msgs[i].msg_hdr.msg_namelen = to.len();
      if (controlLen) {
        msgs[i].msg_hdr.msg_control = control;
        msgs[i].msg_hdr.msg_controllen = controlLen;
      }
    }
    auto n = s_->io(Dir::Write, "write", [&](int fd) {
      return long(::sendmmsg(fd, msgs, unsigned(count), MSG_NOSIGNAL));
    });
    if (!n) return n.error();
    datagrams = datagrams.subspan(size_t(*n));
  }
  return {};
}

Error Socket::SetReceiveCoalescing() {
  if (!s_) return ErrClosed;
  State::Use use(*s_);
  if (use.error()) return use.error();
  int one = 1;
  if (setsockopt(s_->fd(), SOL_UDP, UDP_GRO, &one, sizeof(one)) < 0) return Errno(errno, "setsockopt UDP_GRO");
  return {};
}

Error Socket::SetReceiveDestination() {
  if (!s_) return ErrClosed;
  State::Use use(*s_);
  if (use.error()) return use.error();
  int one = 1;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(s_->fd(), reinterpret_cast<sockaddr*>(&local), &len) < 0) return Errno(errno, "getsockname");
  // An IPv6 socket may take IPv4 datagrams too, whose destinations come as IPv4 options.
  if (setsockopt(s_->fd(), IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) < 0 && local.ss_family == AF_INET)
    return Errno(errno, "setsockopt IP_PKTINFO");
  if (local.ss_family == AF_INET6 &&
      setsockopt(s_->fd(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one)) < 0)
    return Errno(errno, "setsockopt IPV6_RECVPKTINFO");
  return {};
}

}  // namespace halvik::base
