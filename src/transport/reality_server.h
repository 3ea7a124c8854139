// The server side of the REALITY transport. A RealityListener accepts TCP connections, reads the
// ClientHello and answers it with its own TLS 1.3 handshake only when the sealed session ID
// opens under the server's key, with a known short ID, a time stamp within the window and for
// the first time. Every other connection is relayed byte for byte to the real site (Target), so
// that a prober talks to that site. Authenticated connections come out of Accept as packet
// connections with the same 2-byte length framing as the client's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "transport/reality_auth.h"
#include "transport/ready_reader.h"
#include "transport/transport.h"

namespace halvik::transport {

struct RealityServerConfig {
  std::string Listen;                     // "ip:port"; port 0 picks a free one
  std::array<uint8_t, 32> PrivateKey{};   // the X25519 key whose public half clients hold
  std::vector<RealityShortID> ShortIDs;   // short IDs that clients may send
  std::string Target;                     // host:port of the site that the server imitates
  std::string ServerName;                 // common name of the server's certificate
  std::chrono::seconds MaxTimeDiff{120};  // largest accepted distance of the client's clock
  base::Duration HandshakeTimeout = std::chrono::seconds(10);  // hello, check and TLS handshake
  base::Duration TargetDialTimeout = std::chrono::seconds(10);
  // Connections in their handshake or relayed to the site at once; past it the listener stops
  // accepting (new connections wait in the backlog) until one ends.
  size_t MaxConnections = 512;
  // The Unix time in seconds; empty means the system clock.
  std::function<int64_t()> UnixNow;
  // Receives one line per connection that was relayed or failed; may be empty.
  std::function<void(std::string_view)> Logf;
};

class RealityListener {
 public:
  // Starts listening and serving connections in the background.
  static base::Result<std::unique_ptr<RealityListener>> Listen(RealityServerConfig config);
  ~RealityListener();  // closes
  RealityListener(const RealityListener&) = delete;
  RealityListener& operator=(const RealityListener&) = delete;

  // The next authenticated connection (Stream kind, MaxPacketSize 16,448, no deadline). Fails
  // with ErrClosed once the listener is closed.
  base::Result<std::unique_ptr<Conn>> Accept();
  // An authenticated connection that nothing has read from yet, with the means to take its
  // first bytes without a thread of its own: reader lives as long as conn, and serves only
  // until conn is read.
  struct Unread {
    std::unique_ptr<Conn> conn;
    ReadyReader* reader = nullptr;
  };
  // As Accept.
  base::Result<Unread> AcceptUnread();
  // Stops listening, ends every relay and handshake in progress, and waits for them.
  base::Error Close();
  // The bound address.
  std::string Addr() const;

  class Impl;

 private:
  explicit RealityListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvik::transport
