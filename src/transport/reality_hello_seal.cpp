#include "transport/reality_hello_seal.h"

#include <openssl/crypto.h>

#include <cstring>

#include "transport/tls/key_share.h"

namespace halvik::transport {
namespace {

constexpr size_t kMinHelloLen = 70;

}  // namespace

base::Result<RealityAuthKey> SealRealityHello(tls::ClientHello& hello, std::span<const uint8_t> serverPublic,
                                              const RealityShortID& shortID, uint32_t unixTime) {
  if (hello.sessionId().size() != 32 || hello.raw().size() <= kMinHelloLen)
    return base::New("reality: unexpected ClientHello layout");
  const tls::X25519Share* share = hello.x25519();
  if (!share) return base::New("reality: no X25519 key share");
  auto shared = tls::X25519(share->privateKey(), serverPublic);
  if (!shared) return shared.error();
  auto key = DeriveRealityAuthKey(*shared, hello.random());
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!key) return key.error();

  std::vector<uint8_t> aad(hello.raw().begin(), hello.raw().end());
  std::memset(aad.data() + kRealitySessionIDOffset, 0, 32);
  auto sealed = SealRealitySessionID(*key, hello.random(), aad, {unixTime, shortID});
  if (!sealed) return sealed.error();
  if (auto err = hello.SetSessionID(*sealed)) return err;
  return key;
}

}  // namespace halvik::transport
