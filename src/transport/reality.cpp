// The REALITY dial: a Chrome TLS 1.3 handshake whose session ID seals a proof of the server's
// public key, accepted only when the server's certificate carries the matching MAC.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <chrono>

#include "base/context.h"
#include "transport/dialer.h"
#include "transport/reality_auth.h"
#include "transport/reality_cert_check.h"
#include "transport/reality_hello_seal.h"
#include "transport/tls/certificate_verify.h"
#include "transport/tls/conn.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

base::Error readPublicKey(std::span<const uint8_t> key) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  if (!pk) {
    ERR_clear_error();
    return base::New(fmt::format("x25519: bad public key length: {}", key.size()));
  }
  EVP_PKEY_free(pk);
  return {};
}

uint32_t unixNow() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint32_t>(s.count());
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Reality::Dial(const base::Context& ctx) const {
  auto sock = dialTCP(ctx, Addr, Local);
  if (!sock) return sock.error();
  (void)sock->SetNoDelay(true);
  if (base::Time d = ctx.Deadline(); !base::IsZero(d)) (void)sock->SetDeadline(d);
  if (Fake) {
    (void)sock->Close();
    return base::New("fake: only on Linux and Android");
  }
  if (auto err = readPublicKey(PublicKey)) {
    (void)sock->Close();
    return base::Errorf("reality public key: {}", err);
  }

  // The key and the flag belong to this handshake; the check runs inside Handshake below.
  RealityAuthKey authKey{};
  bool authenticated = false;
  tls::Config cfg;
  cfg.ServerName = ServerName;
  cfg.ExtraSignatureSchemes = {tls::kSchemeEd25519};
  cfg.VerifyCertificates = [&](const std::vector<tls::ByteView>& certs) -> base::Error {
    if (certs.empty()) return base::New("reality: no certificate");
    if (auto err = CheckRealityCertificate(certs.front(), authKey)) return err;
    authenticated = true;
    return {};
  };
  auto conn = std::make_unique<tls::Conn>(std::make_unique<SocketStream>(std::move(*sock)), std::move(cfg));
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Conn>> {
    (void)conn->Close();
    return err;
  };
  if (auto err = conn->BuildHello()) return fail(err);
  auto key = SealRealityHello(*conn->hello(), PublicKey, ShortID, unixNow());
  if (!key) return fail(key.error());
  authKey = *key;
  OPENSSL_cleanse(key->data(), key->size());
  base::Error err = conn->Handshake();
  OPENSSL_cleanse(authKey.data(), authKey.size());
  if (err) return fail(err);
  if (!authenticated) return fail(base::New("reality: server did not authenticate"));
  (void)conn->SetDeadline(base::Time{});
  return NewTCPConn(std::unique_ptr<ByteStream>(std::move(conn)));
}

}  // namespace halvik::transport
