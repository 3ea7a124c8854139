/*
 * Makes sockets with the plain system calls: the stream pair comes from a Unix socketpair, the
 * listener is an IPv4 one on a port the kernel picks.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/raw_socket.h"

namespace halvik::testing {

bool BlockingStreamPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0; }

int ListenWithoutBacklog(std::string* addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // Binding to port 0, left by the zeroed struct, lets the kernel choose; getsockname then writes
  // the chosen port back into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 0) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return fd;
}

void CloseDescriptor(int fd) { ::close(fd); }

int PeerNameError(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0 ? errno : 0;
}

}  // namespace halvik::testing
