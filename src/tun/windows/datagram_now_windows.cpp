#include <winsock2.h>

#include "base/error.h"
#include "tun/datagram_now.h"

namespace halvik::tun {

// The sockets are non-blocking already (base::Socket makes them so).
base::Result<std::optional<size_t>> recvNow(int fd, std::span<uint8_t> buf) {
  int n = ::recv(SOCKET(fd), reinterpret_cast<char*>(buf.data()), int(buf.size()), 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return std::optional<size_t>();
  if (e == WSAEMSGSIZE) return std::optional<size_t>(buf.size());  // cut to the buffer
  return base::Errorf("read: winsock error {}", e);
}

base::Result<bool> sendNow(int fd, std::span<const uint8_t> datagram) {
  if (::send(SOCKET(fd), reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0) >= 0)
    return true;
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAENOBUFS) return false;
  return base::Errorf("write: winsock error {}", e);
}

}  // namespace halvik::tun
