// Packet connections and the dialers that open them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/socket.h"
#include "base/time.h"
#include "transport/byte_stream.h"

namespace halvik::base {
class Context;
}

namespace halvik::transport {

using Bytes = std::vector<uint8_t>;

// How a connection delivers packets.
enum class Kind : int {
  Stream = 0,    // complete, in order, without loss (TCP, REALITY)
  Datagram = 1,  // may be lost, duplicated or reordered (UDP)
};
// "datagram" for Datagram, "stream" for every other value.
const char* KindText(Kind k);

// One open packet connection. Close may be called from any thread and wakes a blocked
// ReadPacket; SetDeadline may move while another thread is blocked.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Error Close() = 0;
  virtual Kind kind() const = 0;
  virtual int MaxPacketSize() const = 0;
  // Blocks until one whole packet has arrived; the caller owns the returned bytes.
  virtual base::Result<Bytes> ReadPacket() = 0;
  // ReadPacket into p, whose storage a connection that can reuses from one packet to the next.
  virtual base::Error ReadPacketInto(Bytes& p) {
    auto r = ReadPacket();
    if (!r) return r.error();
    p = std::move(*r);
    return {};
  }
  // ReadPacketInto without a copy where the connection can: p views the packet inside the
  // connection's own read buffer, or else inside scratch, and is valid until the next read.
  virtual base::Error ReadPacketView(Bytes& scratch, std::span<const uint8_t>& p) {
    if (base::Error err = ReadPacketInto(scratch)) return err;
    p = scratch;
    return {};
  }
  // Reader thread: whether ReadPacketInto has a packet (or what may be one) at hand, which it
  // returns without waiting for the system.
  virtual bool Buffered() const { return false; }
  // Reader thread: from now on f runs on the reading thread whenever a read finds nothing
  // queued, just before it waits (an empty f removes it). False, and f never run, where the
  // connection cannot tell; the reader then goes by Buffered.
  virtual bool OnReadWait(std::function<void()> f) {
    (void)f;
    return false;
  }
  virtual std::string RemoteAddr() const = 0;
  // One deadline for reading and writing; the zero time clears it.
  virtual base::Error SetDeadline(base::Time t) = 0;
  // Sends one packet; the caller may reuse p once the call returns.
  virtual base::Error WritePacket(std::span<const uint8_t> p) = 0;
  // Sends the packets in order, as WritePacket would one by one; a connection that can hands
  // them to the system in fewer calls. Stops at the first error.
  virtual base::Error WritePackets(std::span<const std::span<const uint8_t>> ps) {
    for (auto p : ps)
      if (base::Error err = WritePacket(p)) return err;
    return {};
  }
};

// Opens packet connections; the context's cancellation and deadline bound the dial.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx) const = 0;
};

// A Dialer whose caller should race Flows() connections to the same server.
class Racer : public Dialer {
 public:
  virtual int Flows() const = 0;
};

// Packets over a TCP byte stream with a 2-byte big-endian length prefix.
struct TCP : Dialer {
  std::string Addr;   // host:port, an IPv6 literal in brackets
  std::string Local;  // optional local IP address to bind; empty means any
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx) const override;
};

// One packet per datagram over a connected UDP socket.
struct UDP : Racer {
  std::string Addr;
  std::string Local;
  int Race = 0;  // flows to race; 0 means 3
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx) const override;
  int Flows() const override { return Race != 0 ? Race : 3; }
};

// The decoy mode of the REALITY transport; when present, the dial fails on this platform.
struct Fake {
  std::string SNI;
  int64_t TTL = 0;
};

// Packets over a TLS 1.3 connection that imitates a Chrome visit of ServerName.
struct Reality : Dialer {
  std::string Addr;
  std::string ServerName;
  Bytes PublicKey;                  // the server's X25519 REALITY key, 32 bytes
  std::array<uint8_t, 8> ShortID{};  // zero-filled at the end
  std::string Local;
  std::shared_ptr<const transport::Fake> Fake;  // absent unless the decoy mode is asked for
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx) const override;
};

// Largest packet of the stream framing (its 2-byte length prefix).
inline constexpr size_t kMaxFramedPacket = 65535;

// Packets over any byte stream: a 2-byte big-endian length, then the packet. Stream kind,
// MaxPacketSize 16,448. WritePacket may be called from several threads at once; ReadPacket from
// one reader thread. Over a socket (a SocketStream), Nagle's algorithm is switched off.
std::unique_ptr<Conn> NewTCPConn(std::unique_ptr<ByteStream> c);
std::unique_ptr<Conn> NewTCPConn(base::Socket c);

// One packet per datagram over a connected UDP socket. Datagram kind, MaxPacketSize 1,350.
// ReadPacket drops datagrams longer than its 2,048-byte buffer and waits for the next.
std::unique_ptr<Conn> NewUDPConn(base::Socket c);

// The process-wide socket hook, called with the handle of every socket that this package
// creates, after creation and before bind/connect; an error aborts the dial. Set it once,
// before any dial; unset, sockets are used as created.
using ProtectFunc = std::function<base::Error(uintptr_t handle)>;
extern ProtectFunc Protect;

// A protected dial ("tcp" or "udp") outside the tunnel, limited to 10 seconds, not cancellable.
// Returns the socket itself (connected, for UDP).
base::Result<base::Socket> DialDirect(std::string_view network, std::string_view address);

}  // namespace halvik::transport
