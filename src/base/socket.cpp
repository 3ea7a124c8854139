/*
 * Governs how long a socket's descriptor lives while several threads use it, and holds the Socket
 * methods that do no waiting themselves. A call counts itself in with enter and out with leave;
 * close marks the state closed, and the release falls to close when nobody is inside, otherwise to
 * the last leave. Deadlines sit in atomics, so one can move while a call is blocked. For a socket
 * joined to a shared port, diverted and passOnUnread hand datagrams to a sink instead of losing
 * them.
 */
#include "base/socket.h"

#include "socket_headers.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/socket_state.h"
#include "base/socket_sys.h"

namespace halvik::base {

// ---- State ----

Socket::State::~State() {
  // Runs also after close() or detach() has released, so release() must bear a second call. It is
  // called with mu_ held here, as in leave, close and detach.
  std::lock_guard<std::mutex> lock(mu_);
  release();
}

Error Socket::State::enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosed;
  ++refs_;
  return {};
}

void Socket::State::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  // With two calls inside when close runs, the first leave takes refs_ from 2 to 1 and the second
  // to 0, and that second one releases.
  if (--refs_ == 0 && closed_) release();
}

Error Socket::State::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  closedFlag_.store(true, std::memory_order_release);
  if (refs_ == 0) {
    release();
  } else {
    // Releasing here would let the system reuse the descriptor number under a call still inside,
    // so both directions are only woken and the last leave releases.
    wake(Dir::Read);
    wake(Dir::Write);
  }
  return {};
}

int Socket::State::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  // A call still inside would go on using a descriptor that the caller now owns, so a count above
  // zero refuses the handover.
  if (closed_ || refs_ > 0) return -1;
  closed_ = true;
  closedFlag_.store(true, std::memory_order_release);
  detached_ = true;
  release();
  return fd_;
}

void Socket::State::setDeadline(Dir d, Time t) {
  // 0 stands for no deadline. The store comes before the wake, so that a woken call finds the new
  // value.
  deadline_[int(d)].store(IsZero(t) ? 0 : t.time_since_epoch().count());
  wake(d);
}

bool Socket::State::deadlinePassed(Dir d) const {
  int64_t dl = deadline_[int(d)].load(std::memory_order_relaxed);
  return dl != 0 && Now().time_since_epoch().count() >= dl;
}

std::string Socket::State::localAddr() {
  std::lock_guard<std::mutex> lock(addrMu_);
  // Only a successful query is kept: a failure leaves the text empty and the next call asks again.
  // Text found before the close is still returned after it.
  if (local_.empty() && !closed()) {
    SockAddr a;
    *a.lenPtr() = sizeof(sockaddr_storage);
    if (getsockname(fd_, a.get(), a.lenPtr()) == 0) local_ = a.String();
  }
  return local_;
}

std::string Socket::State::remoteAddr() {
  std::lock_guard<std::mutex> lock(addrMu_);
  if (remote_.empty() && !closed()) {
    SockAddr a;
    *a.lenPtr() = sizeof(sockaddr_storage);
    if (getpeername(fd_, a.get(), a.lenPtr()) == 0) remote_ = a.String();
  }
  return remote_;
}

namespace {

// The IPv4 address of a, also when a is IPv6 and holds a mapped one.
std::optional<uint32_t> ipv4Of(const SockAddr& a) {
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr;
  if (a.family() != AF_INET6) return std::nullopt;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  uint32_t v4;
  std::memcpy(&v4, reinterpret_cast<const uint8_t*>(&v6) + 12, sizeof(v4));
  return v4;
}

// Whether a and b are one IP address and port, whatever else their socket addresses hold (an
// IPv4 address and its mapped IPv6 form are one).
bool sameEndpoint(const SockAddr& a, const SockAddr& b) {
  if (a.port() != b.port()) return false;
  const auto a4 = ipv4Of(a), b4 = ipv4Of(b);
  // When only one side has an IPv4 address, the empty optional differs from the filled one and the
  // result is false.
  if (a4 || b4) return a4 == b4;
  if (a.family() == AF_INET6 && b.family() == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b.get())->sin6_addr, sizeof(in6_addr)) == 0;
  return a == b;
}

}  // namespace

void Socket::State::divert(SockAddr peer, StraySink sink) {
  // Takes no lock, so it has to be called before other threads read from the socket.
  divert_ = std::make_unique<const diversion>(diversion{std::move(peer), std::move(sink)});
}

bool Socket::State::diverted(const SockAddr& from, std::span<const uint8_t> data, size_t segment) const {
  if (!divert_ || sameEndpoint(from, divert_->peer)) return false;
  if (!divert_->sink) return true;
  // A segment of 0 would keep the loop below from advancing. With 2500 bytes and a segment of 1000
  // the sink gets 1000, 1000 and 500.
  segment = std::max<size_t>(segment, 1);
  // An empty datagram is still a datagram, but the loop would run zero times for it.
  if (data.empty()) divert_->sink(from, data);
  for (size_t at = 0; at < data.size(); at += segment)
    divert_->sink(from, data.subspan(at, std::min(segment, data.size() - at)));
  return true;
}

void Socket::State::passOnUnread() {
  if (!divert_ || !divert_->sink) return;
  // Larger than any UDP payload, so no datagram is cut.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    SockAddr from;
    *from.lenPtr() = sizeof(sockaddr_storage);
    const long n = long(::recvfrom(fd_, reinterpret_cast<char*>(buf.data()), int(buf.size()), 0, from.get(),
                                   from.lenPtr()));
    // Zero is an empty datagram here, not an end. The loop ends through an error, which relies on
    // the descriptor being non-blocking: an empty queue then fails instead of waiting.
    if (n >= 0) {
      divert_->sink(from, std::span(buf).first(size_t(n)));
      continue;
    }
    const int e = LastSocketError();
    // A report of an earlier datagram's fate (a connected socket's) stands before the rest.
    if (e != EINTR && e != ECONNREFUSED && e != EHOSTUNREACH && e != ENETUNREACH) return;
  }
}

// ---- Socket ----

Socket::Socket() = default;
Socket::Socket(std::shared_ptr<State> s) : s_(std::move(s)) {}
Socket::Socket(int fd) {
  // If Make fails, s_ stays null and the socket acts as a closed one.
  if (auto st = State::Make(fd)) s_ = std::move(*st);
}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Closing first wakes calls blocked on the old state; merely dropping the pointer would not.
    if (s_) (void)s_->close();
    s_ = std::move(o.s_);
  }
  return *this;
}
Socket::~Socket() {
  if (s_) (void)s_->close();
}

bool Socket::valid() const { return s_ && !s_->closed(); }

Error Socket::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    // Into a 10-byte buffer, an end after 4 bytes gives ErrUnexpectedEOF, while an end before the
    // first byte stays ErrEOF. Other errors pass through unchanged, and the count of bytes already
    // read is not reported.
    if (!n) return got > 0 && Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
    got += *n;
  }
  return {};
}

Error Socket::Write(std::span<const uint8_t> buf) { return Write(buf, {}); }

Result<size_t> Socket::Recv(std::span<uint8_t> buf, bool* truncated) {
  return RecvFrom(buf, nullptr, truncated);
}

Error Socket::Close() { return s_ ? s_->close() : ErrClosed; }

Error Socket::SetDeadline(Time t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

Error Socket::SetReadDeadline(Time t) {
  if (!s_) return ErrClosed;
  State::Use use(*s_);
  if (use.error()) return use.error();
  s_->setDeadline(Dir::Read, t);
  return {};
}

Error Socket::SetWriteDeadline(Time t) {
  if (!s_) return ErrClosed;
  State::Use use(*s_);
  if (use.error()) return use.error();
  s_->setDeadline(Dir::Write, t);
  return {};
}

std::string Socket::LocalAddr() const { return s_ ? s_->localAddr() : std::string(); }
std::string Socket::RemoteAddr() const { return s_ ? s_->remoteAddr() : std::string(); }

namespace {
Error setIntOption(Socket::State* s, int level, int name, int value, const char* what) {
  if (!s) return ErrClosed;
  Socket::State::Use use(*s);
  if (use.error()) return use.error();
  if (SetSocketOption(s->fd(), level, name, value) < 0) return Errno(LastSocketError(), what);
  return {};
}
}  // namespace

Error Socket::SetNoDelay(bool on) {
  return setIntOption(s_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "setsockopt TCP_NODELAY");
}
Error Socket::SetReadBuffer(int bytes) {
  return setIntOption(s_.get(), SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt SO_RCVBUF");
}
Error Socket::SetWriteBuffer(int bytes) {
  return setIntOption(s_.get(), SOL_SOCKET, SO_SNDBUF, bytes, "setsockopt SO_SNDBUF");
}

int Socket::Detach() { return s_ ? s_->detach() : -1; }

int Socket::fd() const { return s_ && !s_->closed() ? s_->fd() : -1; }

}  // namespace halvik::base
