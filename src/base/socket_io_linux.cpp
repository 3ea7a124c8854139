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

#include "base/socket_state.h"

namespace halvik::base {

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
  ::close(fd_);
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

Result<size_t> Socket::RecvFrom(std::span<uint8_t> buf, SockAddr* from, bool* truncated) {
  if (!s_) return ErrClosed;
  SockAddr tmp;
  SockAddr* a = from ? from : &tmp;
  auto n = s_->io(Dir::Read, "read", [&](int fd) {
    *a->lenPtr() = sizeof(sockaddr_storage);
    return long(::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, a->get(), a->lenPtr()));
  });
  if (!n) return n.error();
  if (truncated) *truncated = size_t(*n) > buf.size();
  return std::min(size_t(*n), buf.size());
}

Error Socket::SendTo(std::span<const uint8_t> datagram, const SockAddr& to) {
  if (!s_) return ErrClosed;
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
  auto n = s_->io(Dir::Read, "read", [&](int fd) {
    for (size_t i = 0; i < count; i++) {
      iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = slots[i].from.get();
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    return long(::recvmmsg(fd, msgs, unsigned(count), MSG_DONTWAIT, nullptr));
  });
  if (!n) return n.error();
  for (size_t i = 0; i < size_t(*n); i++) {
    DatagramSlot& d = slots[i];
    *d.from.lenPtr() = msgs[i].msg_hdr.msg_namelen;
    d.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    d.n = std::min(size_t(msgs[i].msg_len), d.buf.size());
  }
  return size_t(*n);
}

Result<size_t> Socket::RecvCoalesced(std::span<uint8_t> buf, size_t* segment, bool* truncated) {
  if (!s_) return ErrClosed;
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  auto n = s_->io(Dir::Read, "read", [&](int fd) {
    msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    return long(::recvmsg(fd, &msg, 0));
  });
  if (!n) return n.error();
  const size_t got = std::min(size_t(*n), buf.size());
  *segment = got;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
    if (size > 0) *segment = size_t(size);
  }
  if (truncated) *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return got;
}

Error Socket::SendBatchTo(std::span<const std::span<const uint8_t>> datagrams, const SockAddr& to) {
  if (!s_) return ErrClosed;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  while (!datagrams.empty()) {
    const size_t count = std::min(datagrams.size(), kMaxBatch);
    for (size_t i = 0; i < count; i++) {
      iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
      msgs[i].msg_hdr.msg_namelen = to.len();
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

}  // namespace halvik::base
