// The connection config: what a "halvik://" URI carries, the endpoints derived from it and the
// dial list built from them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "session/dial.h"

namespace halvik::core {

// One server address and what it offers.
struct endpoint {
  std::string addr;                     // host:port
  std::vector<std::string> transports;  // transport names offered; empty means every one
  int64_t udpPort = 0;                  // UDP port override, 0 for none
  std::vector<uint8_t> realityPub;      // the REALITY server's key; empty when none
  std::string sni;                      // the REALITY site name
  std::array<uint8_t, 8> shortID{};     // the REALITY short ID, zero-padded
};

struct Config {
  int64_t V = 0;           // "v": 1 or 2
  std::string Name;        // "n"
  std::string Server;      // "s": comma-separated host:port addresses
  std::string ServerPub;   // "sp": the server's static public key
  std::string Key;         // "k": the client's static private key
  std::string Transports;  // "t": comma-separated "udp", "tcp", "reality"
  int64_t UDPPort = 0;     // "up": version 1, UDP port of every address; 0 keeps each one's own
  std::string RealityPub;  // "rp": version 1, the REALITY server's key
  std::string SNI;         // "sni": version 1, the REALITY site name
  std::string ShortID;     // "sid": version 1, the REALITY short ID in hex
  std::string FakeSNI;     // "fsni": site name of the fake-SNI option; empty for none
  int64_t FakeTTL = 0;     // "fttl": time-to-live of the fake-SNI option
  std::string LogPub;      // "lp": the key this connection's telemetry is sealed to
  std::string Operator;    // "op": the operator's Ed25519 key that verifies tokens
  std::string Token;       // "tok": the token, base64url of its binary form
  std::string Access;      // "acc": the access key text

  // Derived state: rebuilt by the reader, never written.
  uint64_t serial = 0;  // serial of the token that filled the config; 0 otherwise
  std::chrono::system_clock::time_point expiry{};  // expiry of that token or access key
  std::optional<std::vector<endpoint>> eps;        // the endpoints; none until derived

  uint64_t Serial() const { return serial; }
  std::chrono::system_clock::time_point Expiry() const { return expiry; }

  // The connection URI: "halvik://" and the JSON of the config in unpadded base64url. For
  // version 2 the members filled from the token or access key are left out.
  std::string URI() const;

  // Builds eps from the version-1 fields.
  base::Error endpointsV1();

  // The dial list for a comma-separated transport list: one dialer per transport and address
  // pair, at most four. The config itself is left unchanged.
  base::Result<std::vector<session::Dial>> dials(std::string_view transports) const;
};

// Reads a connection URI: white space anywhere, "=" padding and a "#label" suffix are allowed.
base::Result<Config> ParseConfig(std::string_view text);

}  // namespace halvik::core
