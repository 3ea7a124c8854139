// The Winsock half of the sockets: each direction's wake is a loopback UDP socket connected to
// itself, waited on with WSAPoll beside the socket; datagrams go one send each.
#include "base/socket.h"

#include "socket_headers.h"

#include <algorithm>
#include <cerrno>

#include "base/socket_state.h"
#include "base/socket_sys.h"
#include "loopback_waker.h"

namespace halvik::base {

int OpenLoopbackWaker() {
  int w = OpenSocket(AF_INET, SOCK_DGRAM);
  if (w < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(a);
  if (::bind(SOCKET(w), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      getsockname(SOCKET(w), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(SOCKET(w), reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int e = WSAGetLastError();
    CloseSocket(w);
    WSASetLastError(e);
    return -1;
  }
  return w;
}

void DrainLoopbackWaker(int w) {
  char buf[16];
  while (::recv(SOCKET(w), buf, sizeof(buf), 0) > 0) {
  }
}

// ---- State ----

Result<std::shared_ptr<Socket::State>> Socket::State::Make(int fd) {
  u_long on = 1;
  if (ioctlsocket(SOCKET(fd), FIONBIO, &on) != 0) {
    Error err = Errno(LastSocketError(), "ioctlsocket");
    CloseSocket(fd);
    return err;
  }
  int wr = OpenLoopbackWaker();
  int ww = wr < 0 ? -1 : OpenLoopbackWaker();
  if (ww < 0) {
    Error err = Errno(LastSocketError(), "wake socket");
    if (wr >= 0) CloseSocket(wr);
    CloseSocket(fd);
    return err;
  }
  return std::shared_ptr<State>(new State(fd, wr, ww));
}

void Socket::State::release() {
  if (released_) return;
  released_ = true;
  if (!detached_) passOnUnread();
  if (!detached_) CloseSocket(fd_);
  CloseSocket(wake_[0]);
  CloseSocket(wake_[1]);
}

bool Socket::State::wait(Dir d) {
  WSAPOLLFD fds[2] = {{SOCKET(fd_), short(d == Dir::Read ? POLLRDNORM : POLLWRNORM), 0},
                      {SOCKET(wake_[int(d)]), POLLRDNORM, 0}};
  INT timeout = -1;
  Time dl = deadline(d);
  if (!IsZero(dl)) {
    auto left = std::chrono::duration_cast<Duration>(dl - Now()).count();
    if (left <= 0) return false;
    // Whole milliseconds, rounded up so that the wait never ends before the deadline.
    timeout = INT(std::min<int64_t>((left + 999999) / 1000000, 0x7FFFFFFF));
  }
  int n = WSAPoll(fds, 2, timeout);
  if (n <= 0) return false;
  if (fds[1].revents & POLLRDNORM) DrainLoopbackWaker(wake_[int(d)]);
  return fds[0].revents != 0;
}

void Socket::State::wake(Dir d) {
  const char one = 1;
  (void)::send(SOCKET(wake_[int(d)]), &one, 1, 0);
}

// ---- Socket ----

Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  if (!s_) return ErrClosed;
  if (buf.empty()) return size_t{0};
  const int want = int(std::min<size_t>(buf.size(), 0x7FFFFFFF));
  auto n = s_->io(Dir::Read, "read", [&](int fd) {
    return long(::recv(SOCKET(fd), reinterpret_cast<char*>(buf.data()), want, 0));
  });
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
  WSABUF bufs[2] = {{ULONG(head.size()), reinterpret_cast<char*>(const_cast<uint8_t*>(head.data()))},
                    {ULONG(body.size()), reinterpret_cast<char*>(const_cast<uint8_t*>(body.data()))}};
  int first = 0;
  while (first < 2) {
    if (bufs[first].len == 0) {
      first++;
      continue;
    }
    if (s_->closed()) return ErrClosed;
    if (s_->deadlinePassed(Dir::Write)) return ErrDeadlineExceeded;
    DWORD n = 0;
    if (WSASend(SOCKET(s_->fd()), bufs + first, DWORD(2 - first), &n, 0, nullptr, nullptr) != 0) {
      int e = LastSocketError();
      if (e == EINTR) continue;
      if (e != EWOULDBLOCK) return Errno(e, "write");
      s_->wait(Dir::Write);
      continue;
    }
    for (size_t left = n; left > 0 && first < 2;) {
      size_t k = std::min<size_t>(left, bufs[first].len);
      bufs[first].buf += k;
      bufs[first].len -= ULONG(k);
      left -= k;
      if (bufs[first].len == 0) first++;
    }
  }
  return {};
}

Error Socket::Send(std::span<const uint8_t> datagram) {
  if (!s_) return ErrClosed;
  auto n = s_->io(Dir::Write, "write", [&](int fd) {
    return long(::send(SOCKET(fd), reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0));
  });
  return n ? Error{} : n.error();
}

Error Socket::SendSegmented(std::span<const std::span<const uint8_t>> datagrams) {
  if (!s_) return ErrClosed;
  constexpr size_t kMax = 64;
  if (datagrams.empty() || datagrams.size() > kMax) return New("segmented send: bad datagram count");
  const size_t seg = datagrams[0].size();
  for (size_t i = 0; i < datagrams.size(); i++) {
    const size_t n = datagrams[i].size();
    if (n == 0 || n > seg || (n < seg && i + 1 < datagrams.size()) || seg > 0xFFFF)
      return New("segmented send: datagrams of unequal size");
  }
  for (const auto& d : datagrams) {
    if (Error err = Send(d)) return err;
  }
  return {};
}

Result<size_t> Socket::RecvFrom(std::span<uint8_t> buf, SockAddr* from, bool* truncated,
                                const std::function<void()>* beforeWait) {
  if (!s_) return ErrClosed;
  SockAddr tmp;
  SockAddr* a = from ? from : &tmp;
  for (;;) {
    bool cut = false;
    auto n = s_->io(Dir::Read, "read", [&](int fd) {
      *a->lenPtr() = sizeof(sockaddr_storage);
      long got = ::recvfrom(SOCKET(fd), reinterpret_cast<char*>(buf.data()), int(buf.size()), 0, a->get(),
                            a->lenPtr());
      // Winsock fills the buffer with the datagram's head and fails a longer datagram.
      if (got < 0 && WSAGetLastError() == WSAEMSGSIZE) {
        cut = true;
        return long(buf.size());
      }
      return got;
    }, beforeWait);
    if (!n) return n.error();
    if (s_->diverted(*a, buf.first(size_t(*n)), size_t(*n))) continue;
    if (truncated) *truncated = cut;
    return size_t(*n);
  }
}

Error Socket::SendTo(std::span<const uint8_t> datagram, const SockAddr& to, const SockAddr* from) {
  if (!s_) return ErrClosed;
  if (from) return New("send from a chosen address: not supported");
  auto n = s_->io(Dir::Write, "write", [&](int fd) {
    return long(::sendto(SOCKET(fd), reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0,
                         to.get(), to.len()));
  });
  return n ? Error{} : n.error();
}

Error Socket::CloseWrite() {
  if (!s_) return ErrClosed;
  State::Use use(*s_);
  if (use.error()) return use.error();
  if (::shutdown(SOCKET(s_->fd()), SD_SEND) != 0) return Errno(LastSocketError(), "shutdown");
  return {};
}

// Winsock has no batched datagram calls: one datagram per call.
Result<size_t> Socket::RecvBatch(std::span<DatagramSlot> slots) {
  if (slots.empty()) return size_t(0);
  DatagramSlot& d = slots[0];
  auto n = RecvFrom(d.buf, &d.from, &d.truncated);
  if (!n) return n.error();
  d.n = *n;
  return size_t(1);
}

Error Socket::SendBatchTo(std::span<const std::span<const uint8_t>> datagrams, const SockAddr& to,
                          const SockAddr* from) {
  for (auto d : datagrams)
    if (Error err = SendTo(d, to, from)) return err;
  return {};
}

Error Socket::SetReceiveCoalescing() { return New("setsockopt UDP_GRO: not supported"); }
Error Socket::SetReceiveDestination() { return New("setsockopt IP_PKTINFO: not supported"); }

Result<size_t> Socket::RecvCoalesced(std::span<uint8_t> buf, size_t* segment, bool* truncated,
                                     const std::function<void()>* beforeWait) {
  auto n = RecvFrom(buf, nullptr, truncated, beforeWait);
  if (n) *segment = *n;
  return n;
}

}  // namespace halvik::base
