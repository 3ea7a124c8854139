#include <sys/socket.h>

#include <cerrno>

#include "base/error.h"
#include "tun/datagram_now.h"

namespace halvik::tun {

base::Result<std::optional<size_t>> recvNow(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return base::Errno(errno, "read");
  }
}

base::Result<bool> sendNow(int fd, std::span<const uint8_t> datagram) {
  for (;;) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    return base::Errno(errno, "write");
  }
}

}  // namespace halvik::tun
