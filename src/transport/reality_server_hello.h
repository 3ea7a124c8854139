// What a REALITY server reads from a new connection before deciding whether to answer it
// itself: the TLS records that carry the ClientHello, and the fields of that hello that the
// authentication and the TLS 1.3 answer need.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace halvik::transport {

// Largest ClientHello a REALITY server assembles, and the most records it may come in; other
// hellos are relayed untouched.
inline constexpr size_t kRealityMaxHello = 65536;
inline constexpr size_t kRealityMaxHelloRecords = 16;

// Progress of reading the ClientHello's records from the first bytes of a connection.
struct RealityHelloScan {
  enum State {
    kNeedMore,  // read until `need` bytes have arrived, then scan again
    kComplete,  // `message` is the whole ClientHello (type byte first)
    kNotHello,  // these bytes do not start a ClientHello that we take
  };
  State state = kNeedMore;
  size_t need = 0;
  std::vector<uint8_t> message;
};

// Scans the bytes received so far. Never asks for bytes beyond the record that completes the
// hello, so that nothing the client sends after it is consumed.
RealityHelloScan ScanRealityHello(std::span<const uint8_t> received);

// The fields of a ClientHello; the views point into the message that was parsed.
struct RealityClientHello {
  std::span<const uint8_t> raw;        // the handshake message, type byte first
  std::span<const uint8_t> random;     // 32 bytes
  std::span<const uint8_t> sessionID;  // 0 to 32 bytes
  std::span<const uint8_t> x25519;     // the X25519 key share, empty when not offered
  std::vector<uint16_t> suites;
  std::string serverName;  // empty without SNI
  bool offersTLS13 = false;
};

// Parses a ClientHello handshake message; fails on any structural fault.
base::Result<RealityClientHello> ParseRealityClientHello(std::span<const uint8_t> raw);

}  // namespace halvik::transport
