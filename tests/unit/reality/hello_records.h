// Test helpers: a Chrome ClientHello, the TLS records that carry it, server key pairs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "transport/tls/client_hello.h"
#include "transport/tls/key_share.h"

namespace halvik::transport::testing {

inline tls::ClientHello ChromeHello(const char* serverName = "www.example.com") {
  auto h = tls::ClientHello::BuildChrome133(serverName, tls::DefaultHybridShareFactory());
  EXPECT_TRUE(h.ok()) << h.error().text();
  return std::move(*h);
}

// An X25519 REALITY key pair of a server.
struct ServerKey {
  std::array<uint8_t, 32> priv{};
  std::vector<uint8_t> pub;
};
inline ServerKey NewServerKey() {
  auto k = tls::X25519Share::Generate();
  EXPECT_TRUE(k.ok());
  ServerKey s;
  std::copy((*k)->privateKey().begin(), (*k)->privateKey().end(), s.priv.begin());
  s.pub.assign((*k)->keyExchange().begin(), (*k)->keyExchange().end());
  return s;
}

// The message split into handshake records: the first of at most first bytes, the others of at
// most fragment bytes.
inline std::vector<uint8_t> Records(std::span<const uint8_t> message, size_t fragment = 16384, size_t first = 0) {
  std::vector<uint8_t> out;
  for (size_t at = 0, n = 0; at < message.size(); at += n) {
    n = std::min(at == 0 && first ? first : fragment, message.size() - at);
    out.insert(out.end(), {22, 3, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), message.begin() + at, message.begin() + at + n);
  }
  return out;
}

}  // namespace halvik::transport::testing
