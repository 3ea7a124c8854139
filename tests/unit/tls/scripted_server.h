// A TLS 1.3 server flight computed in the test from the client's own hello, for features that
// OpenSSL's server does not offer here: the hybrid group, ALPS, compressed certificates,
// certificate requests and Ed25519 certificates.
#pragma once

#include <brotli/encode.h>

#include <functional>
#include <mutex>
#include <optional>

#include "base/socket_stream.h"
#include "unit/tls/ja4.h"
#include "unit/tls/memory_stream.h"
#include "unit/tls/test_certs.h"
#include "transport/tls/certificate_verify.h"
#include "transport/tls/hybrid_share.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/key_share.h"
#include "transport/tls/record_cipher.h"
#include "transport/tls/transcript.h"

namespace halvik::tls::testing {

// A stream whose input is computed, on the first read, from what the client wrote.
class ScriptedStream final : public base::ByteStream {
 public:
  explicit ScriptedStream(std::function<Bytes(const Bytes&)> respond) : respond_(std::move(respond)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The reply is computed once, from the bytes written before the first Read, so the client's
    // whole hello must be out by then; later writes are still kept in written but change nothing.
    // answered_ is separate from input_ because an empty reply is valid and must not call respond_
    // again.
    if (!answered_) {
      input_ = respond_(written);
      answered_ = true;
    }
    // An empty reply, as ServerFlight returns on error, reaches the client as EOF here.
    if (pos_ == input_.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), input_.size() - pos_);
    std::copy_n(input_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    return {};
  }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  std::string RemoteAddr() const override { return "scripted"; }
  Bytes written;

 private:
  std::function<Bytes(const Bytes&)> respond_;
  bool answered_ = false;
  Bytes input_;
  size_t pos_ = 0;
};

// What the scripted server chooses. key is borrowed and must outlive the call that uses it, and
// key, scheme and md must belong together, since the signature is made with key and md while
// scheme is only announced to the client.
struct ServerScript {
  uint16_t suite = kAes128GcmSha256;
  uint16_t group = kGroupX25519;
  std::string alpn;
  bool alps = false;
  bool compress = false;
  bool requestCertificate = false;
  EVP_PKEY* key = nullptr;
  Bytes certificate;
  uint16_t scheme = 0;
  const EVP_MD* md = nullptr;  // the scheme's digest (none for Ed25519)
};

// What the server computed, to check the client's answer with.
struct ServerSide {
  Bytes transcript;  // ClientHello .. server Finished
  Bytes clientHandshakeSecret, clientAppSecret, serverAppSecret;
  std::string error;  // why no flight was made
};

// Writes a handshake header, one type byte and a 24-bit body length, before the body: a Finished
// (type 20) of 32 bytes starts 14 00 00 20.
inline void AppendMessage(Bytes& out, uint8_t type, const Bytes& body) {
  ByteWriter w(out);
  w.u8(type);
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
}

// The length field is 16 bits wide, so a body may hold at most 65,535 bytes.
inline void AppendExtension(ByteWriter& w, uint16_t type, const Bytes& body) {
  w.u16(type);
  w.u16(static_cast<uint16_t>(body.size()));
  w.bytes(body);
}

// The server's records for the client's first record (its ClientHello), ending with one
// application data record "ready".
inline Bytes ServerFlight(const ServerScript& s, const Bytes& clientWritten, ServerSide& side) {
  if (clientWritten.size() < 5) return {};
  // Drops the 5-byte record header and takes the length from its last two bytes, high byte first:
  // 02 05 gives 2 * 256 + 5 = 517. The hello must lie whole in this first record.
  Bytes hello(clientWritten.begin() + 5, clientWritten.begin() + 5 + (clientWritten[3] << 8 | clientWritten[4]));
  HelloFields f;
  if (!SplitHello(hello, f)) {
    side.error = "client hello does not parse";
    return {};
  }
  ByteView clientShare;
  for (const auto& [type, body] : f.extensions) {
    if (type != 0x0033) continue;
    ByteReader r(body);
    ByteView list;
    r.vec(2, list);
    ByteReader l(list);
    uint16_t g = 0;
    ByteView ke;
    // Each entry is a 2-byte group and a key with a 2-byte length, and the loop ends when either
    // read fails. If the group is not listed, clientShare stays empty.
    while (l.u16(g) && l.vec(2, ke))
      if (g == s.group) clientShare = ke;
  }
  Bytes serverShare, secret;
  // The hybrid answer is computed from the client's share, which yields the server's share and the
  // secret together. For X25519 the server makes its own key pair first and then combines it. Any
  // group but the hybrid one takes the X25519 path, so the script must name one of these two.
  if (s.group == kGroupHybrid) {
    auto r = RespondToHybridShare(clientShare);
    if (!r) {
      side.error = r.error().text();
      return {};
    }
    serverShare.assign(r->keyExchange.begin(), r->keyExchange.end());
    secret.assign(r->secret.data(), r->secret.data() + r->secret.size());
  } else {
    auto mine = X25519Share::Generate();
    serverShare.assign((*mine)->keyExchange().begin(), (*mine)->keyExchange().end());
    auto sh = X25519((*mine)->privateKey(), clientShare);
    if (!sh) {
      side.error = sh.error().text();
      return {};
    }
    secret = *sh;
  }

  const CipherSuite& suite = *FindCipherSuite(s.suite);
  Bytes sh;
  {
    Bytes body;
    ByteWriter w(body);
    // The old version field stays at TLS 1.2; the supported_versions extension below carries the
    // real choice, 0x0304.
    w.u16(0x0303);
    for (int i = 0; i < 32; i++) w.u8(0x33);
    // In the hello, 4 header bytes, 2 version bytes and 32 random bytes come first, so byte 38 is
    // the session ID's length and the ID starts at 39. It must be echoed unchanged or the client
    // refuses the answer.
    ByteView sid = ByteView(hello).subspan(39, hello[38]);
    w.u8(static_cast<uint8_t>(sid.size()));
    w.bytes(sid);
    w.u16(s.suite);
    w.u8(0);
    size_t at = w.open(2);
    AppendExtension(w, 0x002b, {0x03, 0x04});
    // One share without a list length around it, unlike in the client's hello: for X25519 it
    // starts 00 1d 00 20, then 32 key bytes.
    Bytes ks = {uint8_t(s.group >> 8), uint8_t(s.group), uint8_t(serverShare.size() >> 8), uint8_t(serverShare.size())};
    ks.insert(ks.end(), serverShare.begin(), serverShare.end());
    AppendExtension(w, 0x0033, ks);
    w.close(at, 2);
    AppendMessage(sh, 2, body);
  }
  Transcript tr;
  tr.SetHash(suite.hash());
  tr.Add(hello);
  tr.Add(sh);
  KeySchedule keys(suite);
  // The handshake secrets are bound to the transcript up to ServerHello, so the hash is taken
  // before any of the flight is added.
  keys.SetSharedSecret(secret, tr.Hash());

  Bytes flight;
  {
    Bytes ee;
    ByteWriter w(ee);
    size_t at = w.open(2);
    if (!s.alpn.empty()) {
      // A list with a single name: "h2" becomes 00 03 02 68 32. The list length's high byte is
      // fixed at 0, so the name may have at most 254 bytes.
      Bytes a = {0, uint8_t(s.alpn.size() + 1), uint8_t(s.alpn.size())};
      a.insert(a.end(), s.alpn.begin(), s.alpn.end());
      AppendExtension(w, 0x0010, a);
    }
    if (s.alps) AppendExtension(w, 0x44cd, {0x00, 0x01});  // the server's own settings
    w.close(at, 2);
    AppendMessage(flight, 8, ee);
  }
  // The request has the one-byte context 0x77, which the client must repeat in its Certificate,
  // and 8 bytes of extensions: signature_algorithms with the single scheme 0x0403.
  if (s.requestCertificate) AppendMessage(flight, 13, {1, 0x77, 0, 8, 0, 0x0d, 0, 4, 0, 2, 0x04, 0x03});
  Bytes certBody;
  {
    ByteWriter w(certBody);
    w.u8(0);
    size_t list = w.open(3);
    size_t at = w.open(3);
    w.bytes(s.certificate);
    w.close(at, 3);
    // Each certificate entry ends with its own extension list, empty here.
    w.u16(0);
    w.close(list, 3);
  }
  if (s.compress) {
    // n goes in as the buffer's capacity and comes back as the compressed size, so packed is cut
    // to it afterwards.
    size_t n = BrotliEncoderMaxCompressedSize(certBody.size());
    Bytes packed(n);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, certBody.size(),
                          certBody.data(), &n, packed.data());
    packed.resize(n);
    Bytes body;
    ByteWriter w(body);
    // Algorithm 2 is Brotli. The uncompressed length comes next, so the client can check what it
    // unpacks.
    w.u16(2);
    w.u24(static_cast<uint32_t>(certBody.size()));
    size_t at = w.open(3);
    w.bytes(packed);
    w.close(at, 3);
    AppendMessage(flight, 25, body);
  } else {
    AppendMessage(flight, 11, certBody);
  }
  // The signature covers everything through the certificate message in the form sent, compressed
  // or not, so the flight is hashed before signing.
  tr.Add(flight);
  Bytes sig = Sign(s.key, s.md, ServerSignedContent(tr.Hash()));
  Bytes cv = {uint8_t(s.scheme >> 8), uint8_t(s.scheme), uint8_t(sig.size() >> 8), uint8_t(sig.size())};
  cv.insert(cv.end(), sig.begin(), sig.end());
  Bytes tail;
  AppendMessage(tail, 15, cv);
  // Finished covers CertificateVerify too, so that message is hashed before the verify data is
  // computed.
  tr.Add(tail);
  Bytes fin;
  AppendMessage(fin, 20, FinishedVerifyData(suite, keys.serverHandshakeSecret(), tr.Hash()));
  tr.Add(fin);
  tail.insert(tail.end(), fin.begin(), fin.end());
  flight.insert(flight.end(), tail.begin(), tail.end());

  side.transcript = hello;
  side.transcript.insert(side.transcript.end(), sh.begin(), sh.end());
  side.transcript.insert(side.transcript.end(), flight.begin(), flight.end());
  // The application secrets depend on the transcript through the server's Finished, so this must
  // come before they are read.
  keys.SetServerFinished(tr.Hash());
  side.clientHandshakeSecret = keys.clientHandshakeSecret();
  side.clientAppSecret = keys.clientAppSecret();
  side.serverAppSecret = keys.serverAppSecret();

  Bytes wire = {0x16, 3, 3, uint8_t(sh.size() >> 8), uint8_t(sh.size())};
  wire.insert(wire.end(), sh.begin(), sh.end());
  // A change_cipher_spec record for middlebox compatibility. It is no handshake message and so
  // stays out of the transcript.
  Bytes ccs = {0x14, 3, 3, 0, 1, 1};
  wire.insert(wire.end(), ccs.begin(), ccs.end());
  RecordCipher hs;
  hs.SetSecret(suite, keys.serverHandshakeSecret());
  // The flight goes out as one record, so it must fit TLS 1.3's limit of 16,384 plaintext bytes.
  // It needs a cipher of its own because the data after it is sealed under the application secret.
  hs.Seal(0x16, flight, wire);
  RecordCipher app;
  app.SetSecret(suite, keys.serverAppSecret());
  app.Seal(0x17, Bytes{'r', 'e', 'a', 'd', 'y'}, wire);
  return wire;
}

}  // namespace halvik::tls::testing
