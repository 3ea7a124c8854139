#include "socket_headers.h"

#include <cerrno>

#include "base/context.h"
#include "base/socket.h"
#include "base/socket_state.h"
#include "base/socket_sys.h"

namespace halvik::base {
namespace {

// Where one dial attempt ends: the earlier of the context's deadline and the dial's own.
struct DialLimit {
  Time at{};             // zero: none
  bool fromCtx = false;  // the context's deadline is the earlier one
};

DialLimit limitOf(const Context& ctx, const DialOptions& opts) {
  DialLimit l;
  Time own = opts.timeout.count() > 0 ? Now() + opts.timeout : Time{};
  Time c = ctx.Deadline();
  if (!IsZero(c) && (IsZero(own) || c <= own)) {
    l.at = c;
    l.fromCtx = true;
  } else {
    l.at = own;
  }
  return l;
}

// One connection attempt to addr. Errors are the bare causes; the caller adds the prefix.
Result<Socket> dialOne(const Context& ctx, const SockAddr& addr, int type, const SockAddr* local,
                       const DialOptions& opts, const DialLimit& limit) {
  int fd = OpenSocket(addr.family(), type);
  if (fd < 0) return Errno(LastSocketError(), "socket");
  auto made = Socket::State::Make(fd);
  if (!made) return made.error();
  std::shared_ptr<Socket::State> st = *made;
  Socket sock = SocketAccess::wrap(st);
  if (opts.control) {
    if (Error err = opts.control(fd)) return err;
  }
  if (local && ::bind(fd, local->get(), local->len()) < 0) return Errno(LastSocketError(), "bind");

  st->setDeadline(Dir::Write, limit.at);
  Socket::State* raw = st.get();
  AfterFuncHandle onCancel = AfterFunc(ctx, [raw] { raw->wake(Dir::Write); });
  if (::connect(fd, addr.get(), addr.len()) < 0) {
    if (int e = LastSocketError(); !ConnectPending(e)) return Errno(e, "connect");
    for (;;) {
      if (Error err = ctx.Err()) return err;
      if (st->deadlinePassed(Dir::Write)) return limit.fromCtx ? ErrContextDeadline : ErrDeadlineExceeded;
      if (!st->wait(Dir::Write)) continue;
      int soerr = 0;
      if (PendingSocketError(fd, &soerr) < 0) return Errno(LastSocketError(), "getsockopt");
      if (soerr == 0) break;
      if (soerr != EINPROGRESS && soerr != EALREADY && soerr != EINTR) return Errno(soerr, "connect");
    }
  }
  onCancel.Stop();
  if (Error err = ctx.Err()) return err;
  st->setDeadline(Dir::Write, Time{});
  st->cacheAddrs();
  return sock;
}

bool isAbort(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrContextDeadline) || Is(err, ErrDeadlineExceeded);
}

Result<Socket> dialIP(const Context& ctx, const char* net, int type, std::string_view address,
                      const DialOptions& opts) {
  auto fail = [&](const Error& cause) -> Result<Socket> {
    return Errorf("dial {} {}: {}", net, address, cause);
  };
  if (Error err = ctx.Err()) return fail(err);
  DialLimit limit = limitOf(ctx, opts);
  auto addrs = ResolveAddr(address, type);
  if (!addrs) return fail(addrs.error());
  std::optional<SockAddr> local;
  if (!opts.local.empty()) {
    auto l = IsIP(opts.local) ? SockAddr::FromIP(opts.local, 0) : SockAddr::ParseIPPort(opts.local);
    if (!l) return fail(l.error());
    local = *l;
  }
  Error first;
  for (const SockAddr& a : *addrs) {
    if (local && local->family() != a.family()) {
      if (!first) first = New(fmt::format("local address {} does not match {}", opts.local, a.String()));
      continue;
    }
    auto s = dialOne(ctx, a, type, local ? &*local : nullptr, opts, limit);
    if (s) return s;
    if (isAbort(s.error())) return fail(s.error());
    if (!first) first = s.error();
  }
  return fail(first);
}

}  // namespace

Result<Socket> DialTCP(const Context& ctx, std::string_view address, const DialOptions& opts) {
  return dialIP(ctx, "tcp", SOCK_STREAM, address, opts);
}

Result<Socket> DialUDP(const Context& ctx, std::string_view address, const DialOptions& opts) {
  return dialIP(ctx, "udp", SOCK_DGRAM, address, opts);
}

Result<Socket> DialUnix(const Context& ctx, std::string_view path, const DialOptions& opts) {
  auto fail = [&](const Error& cause) -> Result<Socket> {
    return Errorf("dial unix {}: {}", path, cause);
  };
  if (Error err = ctx.Err()) return fail(err);
  auto addr = SockAddr::Unix(path);
  if (!addr) return fail(addr.error());
  auto s = dialOne(ctx, *addr, SOCK_STREAM, nullptr, opts, limitOf(ctx, opts));
  if (!s) return fail(s.error());
  return s;
}

}  // namespace halvik::base
