#include "transport/tls/messages.h"

#include <brotli/decode.h>

#include <algorithm>
#include <set>

#include "transport/tls/alert.h"
#include "transport/tls/extensions.h"

namespace halvik::tls {

const uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

namespace {

base::Error decodeError(const std::string& what) { return Fail(Alert::DecodeError, what); }

// Walks an extensions block, rejecting duplicates.
template <class F>
base::Error forEachExtension(ByteView block, const char* msg, F&& f) {
  ByteReader r(block);
  std::set<uint16_t> seen;
  while (!r.empty()) {
    uint16_t type = 0;
    ByteView data;
    if (!r.u16(type) || !r.vec(2, data)) return decodeError(std::string("malformed ") + msg + " extensions");
    if (!seen.insert(type).second)
      return Fail(Alert::IllegalParameter, std::string("duplicate extension in ") + msg);
    if (auto err = f(type, data)) return err;
  }
  return {};
}

}  // namespace

base::Result<ServerHello> ParseServerHello(ByteView body) {
  ServerHello sh;
  ByteReader r(body);
  uint16_t legacyVersion = 0;
  uint8_t compression = 0;
  ByteView exts;
  if (!r.u16(legacyVersion) || !r.bytes(32, sh.random) || !r.vec(1, sh.sessionIdEcho) ||
      sh.sessionIdEcho.size() > 32 || !r.u16(sh.suite) || !r.u8(compression))
    return decodeError("malformed ServerHello");
  if (r.empty()) return Fail(Alert::ProtocolVersion, "server does not speak TLS 1.3");
  if (!r.vec(2, exts) || !r.empty()) return decodeError("malformed ServerHello");
  if (legacyVersion != 0x0303) return Fail(Alert::ProtocolVersion, "ServerHello legacy version is not TLS 1.2");
  if (compression != 0) return Fail(Alert::IllegalParameter, "ServerHello selected compression");
  sh.retry = std::equal(sh.random.begin(), sh.random.end(), kRetryRandom);
  const char* name = sh.retry ? "HelloRetryRequest" : "ServerHello";

  // A server that answers with an older version sends extensions of its own; the version
  // decides before any of them is judged.
  int unexpectedType = -1;
  auto err = forEachExtension(exts, name, [&](uint16_t type, ByteView data) -> base::Error {
    ByteReader e(data);
    switch (type) {
      case kExtSupportedVersions:
        if (!e.u16(sh.version) || !e.empty()) return decodeError("malformed supported_versions");
        return {};
      case kExtKeyShare:
        sh.hasKeyShare = true;
        if (sh.retry) {
          if (!e.u16(sh.group) || !e.empty()) return decodeError("malformed key_share");
        } else if (!e.u16(sh.group) || !e.vec(2, sh.keyExchange) || sh.keyExchange.empty() || !e.empty()) {
          return decodeError("malformed key_share");
        }
        return {};
      case kExtCookie:
        if (!sh.retry) break;
        sh.hasCookie = true;
        if (!e.vec(2, sh.cookie) || sh.cookie.empty() || !e.empty()) return decodeError("malformed cookie");
        return {};
      case kExtEch:
        // A client that sent only GREASE ECH ignores the server's confirmation.
        if (!sh.retry) break;
        if (data.size() != 8) return decodeError("malformed encrypted_client_hello");
        return {};
      default: break;
    }
    if (unexpectedType < 0) unexpectedType = type;
    return {};
  });
  if (sh.version != 0x0304 && !err) return Fail(Alert::ProtocolVersion, "server does not speak TLS 1.3");
  if (err) return err;
  if (unexpectedType >= 0)
    return Fail(Alert::UnsupportedExtension, fmt::format("unexpected extension {:#06x} in {}", unexpectedType, name));
  if (sh.retry && !sh.hasKeyShare && !sh.hasCookie)
    return Fail(Alert::IllegalParameter, "HelloRetryRequest changes nothing");
  if (!sh.retry && !sh.hasKeyShare) return Fail(Alert::MissingExtension, "ServerHello without key_share");
  return sh;
}

base::Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body, const HelloOffer& offer) {
  EncryptedExtensions ee;
  ByteReader r(body);
  ByteView exts;
  if (!r.vec(2, exts) || !r.empty()) return decodeError("malformed EncryptedExtensions");
  auto err = forEachExtension(exts, "EncryptedExtensions", [&](uint16_t type, ByteView data) -> base::Error {
    bool offered = std::find(offer.extensions.begin(), offer.extensions.end(), type) != offer.extensions.end();
    // Extensions that never belong in EncryptedExtensions, offered or not.
    if (type == kExtKeyShare || type == kExtSupportedVersions || type == kExtPreSharedKey ||
        type == kExtCookie || type == kExtEarlyData)
      return Fail(Alert::IllegalParameter, fmt::format("extension {:#06x} in EncryptedExtensions", type));
    if (!offered)
      return Fail(Alert::UnsupportedExtension,
                  fmt::format("unrequested extension {:#06x} in EncryptedExtensions", type));
    if (type == kExtAlpn) {
      ByteReader e(data);
      ByteView list, name;
      if (!e.vec(2, list) || !e.empty()) return decodeError("malformed ALPN");
      ByteReader l(list);
      if (!l.vec(1, name) || name.empty() || !l.empty()) return decodeError("malformed ALPN");
      ee.alpn.assign(name.begin(), name.end());
      if (std::find(offer.alpn.begin(), offer.alpn.end(), ee.alpn) == offer.alpn.end())
        return Fail(Alert::IllegalParameter, "server selected an unoffered protocol");
    } else if (type == kExtAlps) {
      ee.alps = true;
    } else if (type == kExtEch) {
      // retry_configs answer our GREASE ECH; they are ignored once they are well formed.
      ByteReader e(data);
      ByteView list;
      if (!e.vec(2, list) || list.empty() || !e.empty()) return decodeError("malformed ECH retry configs");
      ByteReader l(list);
      while (!l.empty()) {
        uint16_t version = 0;
        ByteView config;
        if (!l.u16(version) || !l.vec(2, config)) return decodeError("malformed ECH retry configs");
      }
    }
    return {};
  });
  if (err) return err;
  if (ee.alps && ee.alpn.empty()) return Fail(Alert::IllegalParameter, "ALPS without ALPN");
  return ee;
}

base::Result<std::vector<ByteView>> ParseCertificate(ByteView body) {
  ByteReader r(body);
  ByteView context, list;
  if (!r.vec(1, context) || !r.vec(3, list) || !r.empty()) return decodeError("malformed Certificate");
  if (!context.empty()) return Fail(Alert::IllegalParameter, "Certificate with a request context");
  std::vector<ByteView> certs;
  ByteReader l(list);
  while (!l.empty()) {
    ByteView cert, exts;
    if (!l.vec(3, cert) || cert.empty() || !l.vec(2, exts)) return decodeError("malformed Certificate");
    // Entry extensions (OCSP, SCT) only need to be well formed.
    if (auto err = forEachExtension(exts, "Certificate", [](uint16_t, ByteView) { return base::Error(); }))
      return err;
    certs.push_back(cert);
  }
  return certs;
}

base::Result<Bytes> DecompressCertificate(ByteView body) {
  ByteReader r(body);
  uint16_t algorithm = 0;
  uint32_t length = 0;
  ByteView compressed;
  if (!r.u16(algorithm) || !r.u24(length) || !r.vec(3, compressed) || compressed.empty() || !r.empty())
    return decodeError("malformed CompressedCertificate");
  if (algorithm != 2) return Fail(Alert::IllegalParameter, "certificate compressed with an unoffered algorithm");
  if (length == 0 || length > kMaxHandshakeMessage)
    return Fail(Alert::BadCertificate, "compressed certificate too large");
  Bytes out(length);
  size_t outLen = length;
  // The declared length bounds the output; a stream that needs more fails.
  BrotliDecoderResult res = BrotliDecoderDecompress(compressed.size(), compressed.data(), &outLen, out.data());
  if (res != BROTLI_DECODER_RESULT_SUCCESS || outLen != length)
    return Fail(Alert::BadCertificate, "certificate decompression failed");
  return out;
}

base::Result<CertificateVerify> ParseCertificateVerify(ByteView body) {
  CertificateVerify cv;
  ByteReader r(body);
  if (!r.u16(cv.scheme) || !r.vec(2, cv.signature) || cv.signature.empty() || !r.empty())
    return decodeError("malformed CertificateVerify");
  return cv;
}

base::Error CheckNewSessionTicket(ByteView body) {
  ByteReader r(body);
  uint32_t lifetime = 0, ageAdd = 0;
  ByteView nonce, ticket, exts;
  if (!r.u32(lifetime) || !r.u32(ageAdd) || !r.vec(1, nonce) || !r.vec(2, ticket) || ticket.empty() ||
      !r.vec(2, exts) || !r.empty())
    return decodeError("malformed NewSessionTicket");
  return forEachExtension(exts, "NewSessionTicket", [](uint16_t, ByteView) { return base::Error(); });
}

base::Result<bool> ParseKeyUpdate(ByteView body) {
  if (body.size() != 1) return decodeError("malformed KeyUpdate");
  if (body[0] > 1) return Fail(Alert::IllegalParameter, "KeyUpdate with an unknown request");
  return body[0] == 1;
}

}  // namespace halvik::tls
