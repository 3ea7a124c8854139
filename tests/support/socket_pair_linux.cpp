#include <sys/socket.h>

#include "support/socket_pair.h"

namespace halvik::testing {
namespace {

SocketPair unixPair(int type) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return {};
  }
  return {base::Socket(fds[0]), base::Socket(fds[1])};
}

}  // namespace

SocketPair socketPair() { return unixPair(SOCK_STREAM); }
SocketPair datagramPair() { return unixPair(SOCK_DGRAM); }

}  // namespace halvik::testing
