// The client's check of a REALITY server certificate.
#pragma once

#include <span>

#include "base/error.h"
#include "transport/reality_auth.h"

namespace halvik::transport {

// Accepts a DER certificate whose public key is Ed25519 and whose signature field is the MAC of
// that key under authKey (compared in constant time); anything else fails with "reality: server
// did not authenticate". A certificate that does not parse fails with the parser's error.
base::Error CheckRealityCertificate(std::span<const uint8_t> der, const RealityAuthKey& authKey);

}  // namespace halvik::transport
