// The hello: the payload of each handshake message, in both roles.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvik::session {

// hello modes.
inline constexpr uint8_t modeNew = 0;   // client: asks for a new session; server: accepted
inline constexpr uint8_t modeJoin = 1;  // client: joins session id; server: accepted
inline constexpr uint8_t helloVersion = 0x02;
inline constexpr size_t maxClientHelloPadding = 900;
inline constexpr size_t maxServerHelloPadding = 600;

struct hello {
  uint64_t window = 0;  // receive window for each new stream; never 0
  uint8_t mode = modeNew;
  std::array<uint8_t, 16> id{};
  std::array<uint8_t, 32> secret{};
  bool pathKeys = false;  // client: asks for keys of the path's own; server: grants them

  // The bytes of the hello as sent in the given role, with a random count of zero padding
  // bytes (0..900 for the client, 0..600 for the server). id and secret go in when the server
  // accepts a new session or the client joins one.
  std::vector<uint8_t> encode(bool server) const;

  friend bool operator==(const hello&, const hello&) = default;
};

// Whether a hello in this mode from this side carries id and secret.
inline bool helloCarriesSession(bool fromServer, uint8_t mode) {
  return fromServer ? mode == modeNew : mode == modeJoin;
}

extern const base::Error errUnsupportedVersion;  // "unsupported peer version"
extern const base::Error errBadHello;            // "bad hello"

// Reads a hello sent by the server (fromServer) or by a client. Fails with
// errUnsupportedVersion or errBadHello. Padding is not checked.
base::Result<hello> parseHello(std::span<const uint8_t> b, bool fromServer);

}  // namespace halvik::session
