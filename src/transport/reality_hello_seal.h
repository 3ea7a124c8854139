// The client's half of the REALITY proof: sealing the time and short ID into the session ID of
// a built (not yet sent) ClientHello.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "transport/reality_auth.h"
#include "transport/tls/client_hello.h"

namespace halvik::transport {

// Derives the authentication key from the hello's X25519 share and the server's public key and
// writes the sealed session ID into hello. Fails with "reality: unexpected ClientHello layout"
// or "reality: no X25519 key share" when the hello cannot carry the proof.
base::Result<RealityAuthKey> SealRealityHello(tls::ClientHello& hello, std::span<const uint8_t> serverPublic,
                                              const RealityShortID& shortID, uint32_t unixTime);

}  // namespace halvik::transport
