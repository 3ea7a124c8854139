#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

// The system picks among the sockets of a port by a hash of the datagram's addresses and may
// pick a connected one for a stranger's datagram; this program picks the group's first socket.
int SteerUnmatchedToFirst(int fd) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog prog{1, code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog));
}

int ReceiveOnlyFrom(int fd, const sockaddr* peer) {
  // Loads of the source address are relative to the network header, the port to the UDP
  // header where the program runs. Every mismatch jumps to the last instruction, the drop.
  std::array<sock_filter, 12> code{};
  size_t n = 0;
  std::array<uint32_t, 4> words{};
  size_t count = 0;
  uint32_t netOffset = 12;  // IPv4 source
  uint16_t port = 0;
  if (peer && peer->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
    words[count++] = ntohl(a->sin_addr.s_addr);
    port = ntohs(a->sin_port);
  } else if (peer && peer->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
    port = ntohs(a->sin6_port);
    uint32_t w[4];
    std::memcpy(w, &a->sin6_addr, sizeof(w));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {  // its datagrams come as IPv4
      words[count++] = ntohl(w[3]);
    } else {
      netOffset = 8;  // IPv6 source
      for (uint32_t x : w) words[count++] = ntohl(x);
    }
  }
  const size_t length = peer ? 2 * count + 4 : 1;
  auto toDrop = [&] { return uint8_t(length - 1 - (n + 1)); };
  if (peer) {
    for (size_t i = 0; i < count; i++) {
      code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF) + netOffset + 4 * uint32_t(i));
      code[n] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, words[i], 0, toDrop());
      n++;
    }
    code[n++] = BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0);
    code[n] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, toDrop());
    n++;
    code[n++] = BPF_STMT(BPF_RET | BPF_K, 0xffffffff);
  }
  code[n++] = BPF_STMT(BPF_RET | BPF_K, 0);  // keep no byte
  sock_fprog prog{uint16_t(n), code.data()};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

int ReceiveFromAll(int fd) { return SetSocketOption(fd, SOL_SOCKET, SO_DETACH_FILTER, 0); }

bool ConnectPending(int err) { return err == EINPROGRESS || err == EINTR; }

}  // namespace halvik::base
