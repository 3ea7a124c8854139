// Sockets with deadlines: non-blocking descriptors waited on with poll beside wake descriptors,
// so that a deadline may move while another thread is blocked and Close wakes blocked calls.
//
// Errors: end of a stream is ErrEOF; a passed deadline fails blocked and later calls with
// ErrDeadlineExceeded; any call on a closed socket (and a call woken by Close) fails with
// ErrClosed; operating-system failures are SysError values ("read: connection reset by peer").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/socket_addr.h"
#include "base/time.h"

namespace halvik::base {

class Context;

// One datagram of a batched read: buf is where it goes; the read sets the rest.
struct DatagramSlot {
  std::span<uint8_t> buf;
  size_t n = 0;            // bytes stored, at most buf.size()
  bool truncated = false;  // the datagram was longer than buf
  SockAddr from;
  // The address it was sent to (port 0) when the socket receives destinations
  // (SetReceiveDestination); empty otherwise. On an IPv6 socket an IPv4 one is IPv4-mapped.
  SockAddr to;
};

// A socket descriptor with deadlines. Movable, not copyable. Read, Write and their datagram
// forms may run in two threads at once (one reading, one writing); concurrent calls of the same
// direction are serialised. Close, CloseWrite and the deadline setters may be called from any
// thread at any time.
class Socket {
 public:
  Socket();  // no socket; every call fails with ErrClosed
  // Adopts fd (closing it when done) and makes it non-blocking.
  explicit Socket(int fd);
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();

  bool valid() const;

  // Reads at least one byte (stream sockets), or ErrEOF at the end of the stream. An empty
  // buffer returns 0 at once.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Fills buf completely: ErrEOF if the stream ended before the first byte, ErrUnexpectedEOF if
  // it ended after some.
  Error ReadFull(std::span<uint8_t> buf);
  // Writes every byte (looping over partial writes).
  Error Write(std::span<const uint8_t> buf);
  // Writes head and then body with one system call where the socket takes them at once.
  Error Write(std::span<const uint8_t> head, std::span<const uint8_t> body);

  // Datagram forms. A datagram longer than buf is cut to buf's size; *truncated tells.
  Result<size_t> Recv(std::span<uint8_t> buf, bool* truncated = nullptr);
  Error Send(std::span<const uint8_t> datagram);  // connected sockets
  // Connected UDP sockets: sends the datagrams with one system call, as one buffer that the
  // kernel cuts into datagrams of the first one's size (generic segmentation offload). Every
  // datagram but the last must have that size, the last at most that size, at most 64 of them.
  Error SendSegmented(std::span<const std::span<const uint8_t>> datagrams);
  // beforeWait as in RecvCoalesced.
  Result<size_t> RecvFrom(std::span<uint8_t> buf, SockAddr* from, bool* truncated = nullptr,
                          const std::function<void()>* beforeWait = nullptr);
  // from: the address of this host to send from, one that a datagram came to (DatagramSlot::to)
  // on a socket bound to every address; null leaves the choice to the system.
  Error SendTo(std::span<const uint8_t> datagram, const SockAddr& to, const SockAddr* from = nullptr);
  // Fills slots in order with the datagrams already queued, at least one (waiting for it), at
  // most kMaxBatch, with one system call; returns how many slots were filled.
  Result<size_t> RecvBatch(std::span<DatagramSlot> slots);
  // Sends the datagrams in order to one address with as few system calls as the kernel takes
  // (at most kMaxBatch per call). Stops at the first error.
  Error SendBatchTo(std::span<const std::span<const uint8_t>> datagrams, const SockAddr& to,
                    const SockAddr* from = nullptr);
  static constexpr size_t kMaxBatch = 64;
  // UDP: lets the system hand over several datagrams of one size from one sender, as they came
  // in (generic receive offload), in one RecvCoalesced.
  Error SetReceiveCoalescing();
  // UDP: RecvBatch tells each datagram's destination address (DatagramSlot::to).
  Error SetReceiveDestination();
  // Receives what may be several datagrams back to back: each *segment bytes long but the
  // last, which may be shorter. Without coalescing *segment is the whole length. beforeWait,
  // when set, runs on the calling thread whenever nothing is queued, just before the call waits.
  Result<size_t> RecvCoalesced(std::span<uint8_t> buf, size_t* segment, bool* truncated = nullptr,
                               const std::function<void()>* beforeWait = nullptr);

  // Shuts down the sending direction (the peer reads end of stream); reading goes on.
  Error CloseWrite();
  // Closes the socket and wakes every blocked call. A second Close returns ErrClosed.
  Error Close();

  // Deadlines for reading and writing; the zero Time clears one. Moving a deadline wakes a
  // blocked call so that it waits for the new one.
  Error SetDeadline(Time t);
  Error SetReadDeadline(Time t);
  Error SetWriteDeadline(Time t);

  // Address text ("127.0.0.1:80", "[::1]:80", a Unix path); "" when unknown.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  // Options.
  Error SetNoDelay(bool on);
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  // The raw descriptor, for options; -1 once closed. Do not close it.
  int fd() const;
  // Hands the descriptor over to the caller, who closes it, and leaves this socket closed;
  // -1 (nothing handed over) when it is closed already or a call is using it.
  int Detach();

  class State;

 private:
  friend struct SocketAccess;
  explicit Socket(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// A listening TCP or Unix-domain stream socket.
class Listener {
 public:
  Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Waits for the next connection. After Close (also one that happens while blocked) it fails
  // with ErrClosed; after the deadline with ErrDeadlineExceeded.
  Result<Socket> Accept();
  // Stops listening and wakes a blocked Accept; removes the file of a Unix listener that it
  // created. A second Close returns ErrClosed.
  Error Close();
  Error SetDeadline(Time t);
  // The bound address ("127.0.0.1:41234", a Unix path).
  std::string Addr() const;
  int fd() const;

 private:
  friend struct SocketAccess;
  Socket sock_;
  std::string unlinkPath_;
};

// Listens on "ip:port" (port 0 picks a free one; an empty host listens on every IPv4 and IPv6
// address).
Result<Listener> ListenTCP(std::string_view address);
// Listens on a Unix-domain path; fails if the path exists.
Result<Listener> ListenUnix(std::string_view path);
// An unconnected UDP socket bound to "ip:port", for RecvFrom/SendTo. It fails when any socket
// holds the port already. sharedPort: the sockets of ConnectUDPShared may join the port later
// (nothing else may), and every datagram that none of them matches comes to this socket.
Result<Socket> ListenUDP(std::string_view address, bool sharedPort = false);
// Takes a datagram that a socket received from another source than the one it is connected to.
using StraySink = std::function<void(const SockAddr& from, std::span<const uint8_t> datagram)>;
// A UDP socket bound to local, an address on the port of a ListenUDP socket with sharedPort,
// and connected to peer: the system hands peer's datagrams to local to this socket rather than
// the listener. While it joins, the system may hand it datagrams of any source: its reads
// (Recv, RecvFrom, RecvCoalesced; not RecvBatch) pass those of others to strays, on the reading
// thread, for the caller to treat as the listener's (without strays they are dropped). On a listener bound to every address, a joiner takes
// every datagram to local until it is connected. When the socket goes (its Close, or the end of
// the last call that Close woke), the datagrams it holds unread, peer's too, go to strays as
// well, on that thread: those that came after the last read are not lost with it.
Result<Socket> ConnectUDPShared(const SockAddr& local, const SockAddr& peer, StraySink strays = {});

// How to dial.
struct DialOptions {
  // Local address to bind before connecting: an IP (any port) or "ip:port"; empty binds
  // nothing. TCP and UDP only.
  std::string local;
  // Called with the raw descriptor after socket() and before bind/connect; an error aborts the
  // dial with that error as the cause and no connection attempt is made.
  std::function<Error(int fd)> control;
  // A time-out of the dial's own beside the context's deadline; zero means none. Reaching it
  // fails with ErrDeadlineExceeded.
  Duration timeout{0};
};

// Connects to "host:port" (names resolved with getaddrinfo; each address tried in turn). The
// context's cancellation and deadline abort the dial (the error wraps ctx.Err()). Errors read
// "dial tcp <address>: <cause>".
Result<Socket> DialTCP(const Context& ctx, std::string_view address, const DialOptions& opts = {});
// A connected UDP socket (Send/Recv).
Result<Socket> DialUDP(const Context& ctx, std::string_view address, const DialOptions& opts = {});
// Connects to a Unix-domain stream socket at path (opts.local is ignored).
Result<Socket> DialUnix(const Context& ctx, std::string_view path, const DialOptions& opts = {});

}  // namespace halvik::base
