#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/socket_sys.h"

namespace halvik::base {

int LookupAddress(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  return getaddrinfo(node, service, hints, res);
}

std::string LookupErrorText(int rc) { return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc); }

int LastSocketError() { return errno; }

int OpenSocket(int family, int type) { return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

int AcceptSocket(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

int CloseSocket(int fd) { return ::close(fd); }

int SetSocketOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value));
}

int PendingSocketError(int fd, int* err) {
  socklen_t len = sizeof(*err);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}

void ReuseListenAddress(int fd) { (void)SetSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int SharePort(int fd) { return SetSocketOption(fd, SOL_SOCKET, SO_REUSEPORT, 1); }

// Address reuse passes a bind only where both sockets ask for it, whoever made them.
int BindBesideMembers(int fd) { return SetSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

// A joining socket forms a group with the first socket of the port that shares it. The system
// may take a connected socket out of the holder's group; a joiner grouped with it would be
// reached by no steering program, and the system would pick it, still unconnected, for
// strangers' datagrams. A member that no longer shares the port is passed over, and the joiner
// finds the holder's group.
int LeavePortGroup(int fd) { return SetSocketOption(fd, SOL_SOCKET, SO_REUSEPORT, 0); }

// The system picks among the sockets of a port by a hash of the datagram's addresses and may
// pick a connected one for a stranger's datagram; this program picks the group's first socket.
int SteerUnmatchedToFirst(int fd) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog prog{1, code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog));
}

int ReceiveNone(int fd) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};  // keep no byte
  sock_fprog prog{1, code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

bool ConnectPending(int err) { return err == EINPROGRESS || err == EINTR; }

}  // namespace halvik::base
