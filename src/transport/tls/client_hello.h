// The ClientHello of Chrome 133: its cipher suites, GREASE values, extensions and key shares,
// with the extension order permuted uniformly per connection between the two GREASE
// extensions. The built message can have its session ID replaced before it is sent, and it
// can be rebuilt for a HelloRetryRequest with the same random, session ID, GREASE and order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "transport/tls/bytes.h"
#include "transport/tls/key_share.h"

namespace halvik::tls {

constexpr size_t kRandomLen = 32;
constexpr size_t kSessionIdLen = 32;
// Offset of the session ID in the handshake message (type, length, version, random, id length).
constexpr size_t kSessionIdOffset = 39;

// What the hello offered, against which the server's answers are checked.
struct HelloOffer {
  std::vector<uint16_t> suites;             // TLS 1.3 suites the client accepts
  std::vector<uint16_t> extensions;         // extension types sent (GREASE excluded)
  std::vector<uint16_t> groups;             // supported_groups (GREASE excluded)
  std::vector<uint16_t> signatureSchemes;   // signature_algorithms
  std::vector<std::string> alpn;            // application protocols
};

class ClientHello {
 public:
  // Builds the hello for serverName (no SNI for an IP literal or an empty name) with fresh
  // randomness, key shares from the system's secure random source and the hybrid from
  // hybridFactory.
  static base::Result<ClientHello> BuildChrome133(std::string_view serverName,
                                                  const HybridShareFactory& hybridFactory);
  // A hello given as bytes with its key shares (recorded traces and tests). The session ID
  // is read from raw.
  static base::Result<ClientHello> FromParts(Bytes raw,
                                             std::vector<std::unique_ptr<ClientKeyShare>> shares,
                                             HelloOffer offer);

  ClientHello(ClientHello&&) = default;
  ClientHello& operator=(ClientHello&&) = default;

  // The handshake message from its type byte on.
  ByteView raw() const { return raw_; }
  ByteView random() const { return ByteView(raw_).subspan(6, kRandomLen); }
  ByteView sessionId() const { return ByteView(sessionId_).first(sessionIdLen_); }
  // Replaces the 32-byte session ID in the message (and in a later retried hello).
  base::Error SetSessionID(ByteView id);

  // The standalone X25519 share's private key (null without one).
  const X25519Share* x25519() const;
  // The share offered for group, or null.
  const ClientKeyShare* shareFor(uint16_t group) const;
  const HelloOffer& offer() const { return offer_; }

  // Rebuilds the message after a HelloRetryRequest: a single fresh share for group (P-256 or
  // P-384; 0 keeps the shares) and the cookie (empty for none). Only hellos built by
  // BuildChrome133 can retry.
  base::Error Retry(uint16_t group, ByteView cookie);
  bool retried() const { return retried_; }

 private:
  ClientHello() = default;
  void encode();
  void writeExtension(ByteWriter& w, uint16_t type) const;

  Bytes raw_;
  std::array<uint8_t, kSessionIdLen> sessionId_{};
  size_t sessionIdLen_ = kSessionIdLen;
  std::array<uint8_t, kRandomLen> random_{};
  std::vector<std::unique_ptr<ClientKeyShare>> shares_;
  HelloOffer offer_;
  bool chrome_ = false;
  bool retried_ = false;
  bool greaseShare_ = true;  // the GREASE key share entry leads the list
  // Chrome layout state, fixed for the connection.
  std::string serverName_;  // empty: no SNI
  uint16_t greaseCipher_ = 0, greaseGroup_ = 0, greaseExt1_ = 0, greaseExt2_ = 0, greaseVersion_ = 0;
  std::vector<uint16_t> order_;  // permuted extension types, the cookie's slot included
  Bytes ech_;                    // the GREASE ECH extension body
  Bytes cookie_;
};

// The host name as sent in SNI: a trailing dot dropped, and empty for an IP literal.
std::string SniHostName(std::string_view serverName);

}  // namespace halvik::tls
