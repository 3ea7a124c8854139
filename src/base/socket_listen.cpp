#include "socket_headers.h"

#include <cerrno>
#include <filesystem>

#include "base/socket.h"
#include "base/socket_state.h"
#include "base/socket_sys.h"

namespace halvik::base {
namespace {

// A bound (and for streams listening) socket of the given family and type at addr.
Result<Socket> bindFreshSharedPort(const SockAddr& addr, int type, bool dualStack);

Result<Socket> bindSocket(const SockAddr& addr, int type, bool dualStack, bool sharedPort = false) {
  if (sharedPort && addr.port() == 0) return bindFreshSharedPort(addr, type, dualStack);
  int fd = OpenSocket(addr.family(), type);
  if (fd < 0) return Errno(LastSocketError(), "socket");
  auto st = Socket::State::Make(fd);
  if (!st) return st.error();
  Socket sock = SocketAccess::wrap(std::move(*st));
  if (addr.family() != AF_UNIX && type == SOCK_STREAM) ReuseListenAddress(fd);
  if (dualStack) SetSocketOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (sharedPort && SharePort(fd) < 0) return Errno(LastSocketError(), "share port");
  if (::bind(fd, addr.get(), addr.len()) < 0) return Errno(LastSocketError(), "bind");
  if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) < 0) return Errno(LastSocketError(), "listen");
  return sock;
}

// A shared port asked for as port 0: the system would hand out a port that another shared
// socket of this user holds, joining the two. A port is picked by a socket that does not share
// and then taken over; a port taken meanwhile means another try.
Result<Socket> bindFreshSharedPort(const SockAddr& addr, int type, bool dualStack) {
  Error last = New("no free port");
  for (int attempt = 0; attempt < 8; attempt++) {
    auto probe = bindSocket(addr, type, dualStack);
    if (!probe) return probe.error();
    auto picked = SockAddr::ParseIPPort(probe->LocalAddr());
    (void)probe->Close();
    if (!picked) return picked.error();
    auto s = bindSocket(*picked, type, dualStack, true);
    if (s) return s;
    last = s.error();
  }
  return last;
}

// Binds "host:port"; an empty host binds every address (IPv6 and IPv4 together when possible).
Result<Socket> bindIP(std::string_view address, int type, bool sharedPort = false) {
  const char* net = type == SOCK_STREAM ? "tcp" : "udp";
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("listen {} {}: {}", net, address, hp.error());
  if (hp->host.empty()) {
    auto any6 = SockAddr::ParseIPPort(JoinHostPort("::", hp->port));
    if (!any6) return Errorf("listen {} {}: {}", net, address, any6.error());
    if (auto s = bindSocket(*any6, type, true, sharedPort)) return s;
    auto any4 = SockAddr::ParseIPPort(JoinHostPort("0.0.0.0", hp->port));
    if (!any4) return Errorf("listen {} {}: {}", net, address, any4.error());
    auto s = bindSocket(*any4, type, false, sharedPort);
    if (!s) return Errorf("listen {} {}: {}", net, address, s.error());
    return s;
  }
  auto addrs = ResolveAddr(address, type);
  if (!addrs) return Errorf("listen {} {}: {}", net, address, addrs.error());
  auto s = bindSocket(addrs->front(), type, false, sharedPort);
  if (!s) return Errorf("listen {} {}: {}", net, address, s.error());
  return s;
}

}  // namespace

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    (void)Close();
    sock_ = std::move(o.sock_);
    unlinkPath_ = std::move(o.unlinkPath_);
  }
  return *this;
}
Listener::~Listener() { (void)Close(); }

Result<Socket> Listener::Accept() {
  Socket::State* st = SocketAccess::state(sock_);
  if (!st) return ErrClosed;
  for (;;) {
    auto fd = st->io(Dir::Read, "accept", [](int lfd) { return long(AcceptSocket(lfd)); });
    if (!fd) {
      if (auto* se = As<SysError>(fd.error()); se && se->code() == ECONNABORTED) continue;
      return fd.error();
    }
    auto conn = Socket::State::Make(int(*fd));
    if (!conn) return conn.error();
    (*conn)->cacheAddrs();
    return SocketAccess::wrap(std::move(*conn));
  }
}

Error Listener::Close() {
  Error err = sock_.Close();
  if (!err && !unlinkPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(unlinkPath_, ec);
  }
  return err;
}

Error Listener::SetDeadline(Time t) { return sock_.SetReadDeadline(t); }
std::string Listener::Addr() const { return sock_.LocalAddr(); }
int Listener::fd() const { return sock_.fd(); }

Result<Listener> ListenTCP(std::string_view address) {
  auto s = bindIP(address, SOCK_STREAM);
  if (!s) return s.error();
  Listener l;
  SocketAccess::socket(l) = std::move(*s);
  return l;
}

Result<Listener> ListenUnix(std::string_view path) {
  auto addr = SockAddr::Unix(path);
  if (!addr) return Errorf("listen unix {}: {}", path, addr.error());
  auto s = bindSocket(*addr, SOCK_STREAM, false);
  if (!s) return Errorf("listen unix {}: {}", path, s.error());
  Listener l;
  SocketAccess::socket(l) = std::move(*s);
  SocketAccess::unlinkPath(l) = std::string(path);
  return l;
}

Result<Socket> ListenUDP(std::string_view address, bool sharedPort) {
  return bindIP(address, SOCK_DGRAM, sharedPort);
}

Result<Socket> ConnectUDPShared(const SockAddr& local, const SockAddr& peer) {
  auto s = bindSocket(local, SOCK_DGRAM, local.family() == AF_INET6, true);
  if (!s) return Errorf("udp {} to {}: {}", local.String(), peer.String(), s.error());
  if (::connect(s->fd(), peer.get(), peer.len()) < 0)
    return Errorf("udp {} to {}: {}", local.String(), peer.String(), Errno(LastSocketError(), "connect"));
  SocketAccess::state(*s)->cacheAddrs();
  return s;
}

}  // namespace halvik::base
