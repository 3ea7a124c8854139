#include "socket_headers.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/socket.h"
#include "base/socket_state.h"
#include "base/socket_sys.h"

namespace halvik::base {
namespace {

// How a bound socket shares its port with later binds.
enum class portShare {
  none,  // not at all
  join,    // joins a port held with hold (SO_REUSEPORT set before the bind)
  anchor,  // joins as join does, and takes no datagram
  // Held against every bind but the joining ones of this user: set after the bind, so that the
  // bind itself fails when anyone holds the port already.
  hold,
};

// A bound (and for streams listening) socket of the given family and type at addr.
Result<Socket> bindSocket(const SockAddr& addr, int type, bool dualStack, portShare share = portShare::none) {
  int fd = OpenSocket(addr.family(), type);
  if (fd < 0) return Errno(LastSocketError(), "socket");
  auto st = Socket::State::Make(fd);
  if (!st) return st.error();
  Socket sock = SocketAccess::wrap(std::move(*st));
  if (addr.family() != AF_UNIX && type == SOCK_STREAM) ReuseListenAddress(fd);
  if (dualStack) SetSocketOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (share == portShare::join || share == portShare::anchor) {
    if (share == portShare::anchor && ReceiveNone(fd) < 0) return Errno(LastSocketError(), "filter receive");
    if (SharePort(fd) < 0) return Errno(LastSocketError(), "share port");
    if (BindBesideMembers(fd) < 0) return Errno(LastSocketError(), "reuse address");
  }
  if (::bind(fd, addr.get(), addr.len()) < 0) return Errno(LastSocketError(), "bind");
  if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) < 0) return Errno(LastSocketError(), "listen");
  if (share == portShare::hold) {
    if (SharePort(fd) < 0) return Errno(LastSocketError(), "share port");
    auto local = SockAddr::ParseIPPort(sock.LocalAddr());
    if (!local) return local.error();
    // The port's group of sockets forms once a second one joins; a short-lived one makes it,
    // so that the holder can be made the receiver of every datagram that no connected
    // socket of the group matches.
    auto anchor = bindSocket(*local, type, dualStack, portShare::anchor);
    if (!anchor) return anchor.error();
    const int steered = SteerUnmatchedToFirst(fd);
    const int err = LastSocketError();
    (void)anchor->Close();
    if (steered < 0) return Errno(err, "steer port");
  }
  return sock;
}

// Binds "host:port"; an empty host binds every address (IPv6 and IPv4 together when possible).
Result<Socket> bindIP(std::string_view address, int type, portShare share = portShare::none) {
  const char* net = type == SOCK_STREAM ? "tcp" : "udp";
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("listen {} {}: {}", net, address, hp.error());
  if (hp->host.empty()) {
    auto any6 = SockAddr::ParseIPPort(JoinHostPort("::", hp->port));
    if (!any6) return Errorf("listen {} {}: {}", net, address, any6.error());
    if (auto s = bindSocket(*any6, type, true, share)) return s;
    auto any4 = SockAddr::ParseIPPort(JoinHostPort("0.0.0.0", hp->port));
    if (!any4) return Errorf("listen {} {}: {}", net, address, any4.error());
    auto s = bindSocket(*any4, type, false, share);
    if (!s) return Errorf("listen {} {}: {}", net, address, s.error());
    return s;
  }
  auto addrs = ResolveAddr(address, type);
  if (!addrs) return Errorf("listen {} {}: {}", net, address, addrs.error());
  auto s = bindSocket(addrs->front(), type, false, share);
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
  return bindIP(address, SOCK_DGRAM, sharedPort ? portShare::hold : portShare::none);
}

namespace {

// From its bind until it leaves the group, a joiner must not be the first member that a later
// joiner meets.
std::mutex joining;

}  // namespace

Result<Socket> ConnectUDPShared(const SockAddr& local, const SockAddr& peer, StraySink strays) {
  std::lock_guard lk(joining);
  auto s = bindSocket(local, SOCK_DGRAM, local.family() == AF_INET6, portShare::join);
  if (!s) return Errorf("udp {} to {}: {}", local.String(), peer.String(), s.error());
  // Until it is connected, and for a moment after, the system may pick it for any source's
  // datagrams: reads tell them from peer's.
  SocketAccess::state(*s)->divert(peer, std::move(strays));
  if (::connect(s->fd(), peer.get(), peer.len()) < 0)
    return Errorf("udp {} to {}: {}", local.String(), peer.String(), Errno(LastSocketError(), "connect"));
  if (LeavePortGroup(s->fd()) < 0)
    return Errorf("udp {} to {}: {}", local.String(), peer.String(), Errno(LastSocketError(), "leave port group"));
  SocketAccess::state(*s)->cacheAddrs();
  return s;
}

}  // namespace halvik::base
