#include "socket_headers.h"

#include <cerrno>

#include "base/socket_sys.h"

namespace halvik::base {
namespace {

// Winsock's error codes as the errno values that the socket code and its callers test.
int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEINTR: return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK: return EBADF;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETRESET: return ENETRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    default: return wsa;
  }
}

// Winsock needs starting once per process before the first socket.
struct WinsockStarted {
  WinsockStarted() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

void startWinsock() { static WinsockStarted started; }

}  // namespace

int LookupAddress(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  startWinsock();
  return getaddrinfo(node, service, hints, res);
}

std::string LookupErrorText(int rc) { return gai_strerrorA(rc); }

int LastSocketError() { return errnoOf(WSAGetLastError()); }

int OpenSocket(int family, int type) {
  startWinsock();
  SOCKET s = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    WSASetLastError(e);
    return -1;
  }
  return int(s);
}

int AcceptSocket(int listener) {
  SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // An accepted socket takes the listener's non-blocking mode; inheritance is turned off here.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  return int(s);
}

int CloseSocket(int fd) { return closesocket(SOCKET(fd)) == 0 ? 0 : -1; }

int SetSocketOption(int fd, int level, int name, int value) {
  return setsockopt(SOCKET(fd), level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0 ? 0 : -1;
}

int PendingSocketError(int fd, int* err) {
  int len = sizeof(*err);
  if (getsockopt(SOCKET(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(err), &len) != 0) return -1;
  *err = errnoOf(*err);
  return 0;
}

void ReuseListenAddress(int) {}

// Winsock's nearest, SO_REUSEADDR, would let any program take the port: not offered.
int SharePort(int) {
  WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

int BindBesideMembers(int) {
  WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

int LeavePortGroup(int) {
  WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

int SteerUnmatchedToFirst(int) {
  WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

int ReceiveNone(int) {
  WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

bool ConnectPending(int err) { return err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR; }

}  // namespace halvik::base
