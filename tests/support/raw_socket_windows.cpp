/*
 * Winsock has no socketpair, so the stream pair is built here from a short-lived loopback
 * listener, a connect and an accept. boundLoopback makes the listening socket for that and for
 * ListenWithoutBacklog, and starts Winsock first.
 */
#include "socket_headers.h"

#include <cerrno>

#include "support/raw_socket.h"

namespace halvik::testing {
namespace {

void startWinsock() {
  // A function-local static is initialised once even when threads race, so WSAStartup runs a
  // single time per process.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A TCP socket bound to 127.0.0.1 (any port), its address into *a; INVALID_SOCKET on failure.
SOCKET boundLoopback(sockaddr_in* a) {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  *a = {};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(*a);
  if (::bind(s, reinterpret_cast<sockaddr*>(a), sizeof(*a)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(a), &len) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

bool BlockingStreamPair(int fds[2]) {
  sockaddr_in a;
  SOCKET l = boundLoopback(&a);
  if (l == INVALID_SOCKET) return false;
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  // One thread can do both ends: connect completes once the listener has queued the connection,
  // before accept is called.
  if (::listen(l, 1) == 0 && (c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET &&
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
    s = ::accept(l, nullptr, nullptr);
  ::closesocket(l);
  // s stays invalid when any step above failed, so this one test covers them all.
  if (s == INVALID_SOCKET) {
    if (c != INVALID_SOCKET) ::closesocket(c);
    return false;
  }
  fds[0] = static_cast<int>(c);
  fds[1] = static_cast<int>(s);
  return true;
}

int ListenWithoutBacklog(std::string* addr) {
  sockaddr_in a;
  SOCKET s = boundLoopback(&a);
  if (s == INVALID_SOCKET) return -1;
  if (::listen(s, 0) != 0) {
    ::closesocket(s);
    return -1;
  }
  *addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return static_cast<int>(s);
}

void CloseDescriptor(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

int PeerNameError(int fd) {
  sockaddr_storage ss;
  int len = sizeof(ss);
  if (::getpeername(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&ss), &len) == 0) return 0;
  int err = WSAGetLastError();
  return err == WSAENOTCONN ? ENOTCONN : err;
}

}  // namespace halvik::testing
