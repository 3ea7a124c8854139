// The client handshake: ClientHello, ServerHello or HelloRetryRequest, the server's encrypted
// flight, and the client's Finished.
#include <openssl/crypto.h>

#include <algorithm>

#include "transport/tls/alert.h"
#include "transport/tls/certificate_verify.h"
#include "transport/tls/conn.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/messages.h"
#include "transport/tls/transcript.h"

namespace halvik::tls {

struct Conn::Flight {
  Transcript transcript;
  const CipherSuite* suite = nullptr;
  std::optional<KeySchedule> keys;
  bool alps = false;
  bool certificateRequested = false;
  Bytes certificateRequestContext;
  uint16_t retryGroup = 0;  // the group a HelloRetryRequest asked for
};

namespace {

bool contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

base::Error unexpected(const char* want, uint8_t got) {
  return Fail(Alert::UnexpectedMessage, fmt::format("expected {}, got handshake message {}", want, got));
}

}  // namespace

base::Error Conn::Handshake() {
  std::lock_guard<std::mutex> lock(readMu_);
  if (established_) return {};
  if (readErr_) return readErr_;
  if (auto err = runHandshake()) return abort(err);
  established_ = true;
  return {};
}

base::Error Conn::runHandshake() {
  if (!config_.VerifyCertificates) return Fail(Alert::InternalError, "no certificate check configured");
  if (!hello_)
    if (auto err = BuildHello()) return err;
  Flight f;
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    writePlainLocked(kHandshakeRecord, hello_->raw(), 0x0301);
    if (auto err = flushLocked()) return err;
  }
  f.transcript.Add(hello_->raw());
  if (auto err = readServerHello(f)) return err;
  if (auto err = readServerFlight(f)) return err;
  return {};
}

base::Result<HandshakeBuffer::Message> Conn::nextHandshakeMessage(bool allowCcs) {
  for (;;) {
    auto m = handshakeIn_.Next();
    if (!m) return m.error();
    if (m->type != 0) return m;
    auto rec = reader_.Next(readCipher_.active());
    if (!rec) return rec.error();
    uint8_t type = rec->header.type;
    ByteView content(rec->body.data(), rec->body.size());
    if (type == kChangeCipherSpec) {
      // Middlebox compatibility: one byte 0x01, between ServerHello and the server's Finished.
      if (!allowCcs || content.size() != 1 || content[0] != 1)
        return Fail(Alert::UnexpectedMessage, "unexpected change_cipher_spec");
      continue;
    }
    if (readCipher_.active()) {
      if (type != kApplicationData) return Fail(Alert::UnexpectedMessage, "unprotected record after ServerHello");
      if (auto err = readCipher_.Open(rec->headerBytes, rec->body, type, content)) return err;
    }
    if (type == kAlertRecord) {
      if (content.size() != 2) return Fail(Alert::DecodeError, "malformed alert");
      return base::Make<PeerAlertError>(content[1]);
    }
    if (type != kHandshakeRecord) return Fail(Alert::UnexpectedMessage, "application data during the handshake");
    if (content.empty()) return Fail(Alert::DecodeError, "empty handshake record");
    handshakeIn_.Add(content);
  }
}

base::Error Conn::readServerHello(Flight& f) {
  const HelloOffer& offer = hello_->offer();
  for (;;) {
    auto m = nextHandshakeMessage(hello_->retried());
    if (!m) return m.error();
    if (m->type != kServerHello) return unexpected("ServerHello", m->type);
    auto sh = ParseServerHello(m->body);
    if (!sh) return sh.error();
    if (!std::equal(sh->sessionIdEcho.begin(), sh->sessionIdEcho.end(), hello_->sessionId().begin(),
                    hello_->sessionId().end()))
      return Fail(Alert::IllegalParameter, "server did not echo the session ID");
    if (!contains(offer.suites, sh->suite) || !FindCipherSuite(sh->suite))
      return Fail(Alert::IllegalParameter, "server chose an unoffered cipher suite");
    if (f.suite && f.suite->id != sh->suite)
      return Fail(Alert::IllegalParameter, "cipher suite changed after HelloRetryRequest");

    if (sh->retry) {
      if (hello_->retried()) return Fail(Alert::UnexpectedMessage, "second HelloRetryRequest");
      if (sh->hasKeyShare && (!contains(offer.groups, sh->group) || hello_->shareFor(sh->group)))
        return Fail(Alert::IllegalParameter, "HelloRetryRequest asks for an unusable group");
      f.suite = FindCipherSuite(sh->suite);
      f.transcript.SetHash(f.suite->hash());
      f.transcript.ToMessageHash();
      f.transcript.Add(m->raw);
      if (!handshakeIn_.empty()) return Fail(Alert::UnexpectedMessage, "data after HelloRetryRequest");
      state_.retried = true;
      f.retryGroup = sh->hasKeyShare ? sh->group : 0;
      if (auto err = hello_->Retry(f.retryGroup, sh->hasCookie ? sh->cookie : ByteView())) return err;
      std::lock_guard<std::mutex> lock(writeMu_);
      if (!hello_->sessionId().empty()) {
        uint8_t ccs = 1;
        writePlainLocked(kChangeCipherSpec, {&ccs, 1}, 0x0303);
        sentCcs_ = true;
      }
      writePlainLocked(kHandshakeRecord, hello_->raw(), 0x0303);
      if (auto err = flushLocked()) return err;
      f.transcript.Add(hello_->raw());
      continue;
    }

    if (f.retryGroup != 0 && sh->group != f.retryGroup)
      return Fail(Alert::IllegalParameter, "ServerHello group differs from HelloRetryRequest");
    const ClientKeyShare* share = hello_->shareFor(sh->group);
    if (!share) return Fail(Alert::IllegalParameter, "server chose a group without a client share");
    auto shared = share->Finish(sh->keyExchange);
    if (!shared) return shared.error();
    if (!f.suite) {
      f.suite = FindCipherSuite(sh->suite);
      f.transcript.SetHash(f.suite->hash());
    }
    f.transcript.Add(m->raw);
    if (!handshakeIn_.empty()) return Fail(Alert::UnexpectedMessage, "data after ServerHello");
    f.keys.emplace(*f.suite);
    f.keys->SetSharedSecret(*shared, f.transcript.Hash());
    OPENSSL_cleanse(shared->data(), shared->size());
    readCipher_.SetSecret(*f.suite, f.keys->serverHandshakeSecret());
    {
      // From here on this side's alerts are protected too.
      std::lock_guard<std::mutex> lock(writeMu_);
      writeCipher_.SetSecret(*f.suite, f.keys->clientHandshakeSecret());
    }
    state_.suite = sh->suite;
    state_.group = sh->group;
    return {};
  }
}

base::Error Conn::readServerFlight(Flight& f) {
  // EncryptedExtensions.
  auto m = nextHandshakeMessage(true);
  if (!m) return m.error();
  if (m->type != kEncryptedExtensions) return unexpected("EncryptedExtensions", m->type);
  auto ee = ParseEncryptedExtensions(m->body, hello_->offer());
  if (!ee) return ee.error();
  state_.alpn = ee->alpn;
  f.alps = ee->alps;
  f.transcript.Add(m->raw);

  // An optional CertificateRequest, then Certificate or CompressedCertificate.
  m = nextHandshakeMessage(true);
  if (!m) return m.error();
  if (m->type == kCertificateRequest) {
    ByteReader r(m->body);
    ByteView context, exts;
    if (!r.vec(1, context) || !r.vec(2, exts) || !r.empty()) return Fail(Alert::DecodeError, "malformed CertificateRequest");
    f.certificateRequested = true;
    f.certificateRequestContext.assign(context.begin(), context.end());
    f.transcript.Add(m->raw);
    m = nextHandshakeMessage(true);
    if (!m) return m.error();
  }
  Bytes decompressed;
  ByteView certBody = m->body;
  if (m->type == kCompressedCertificate) {
    auto d = DecompressCertificate(m->body);
    if (!d) return d.error();
    decompressed = std::move(*d);
    certBody = decompressed;
  } else if (m->type != kCertificate) {
    return unexpected("Certificate", m->type);
  }
  auto certs = ParseCertificate(certBody);
  if (!certs) return certs.error();
  if (certs->empty()) return Fail(Alert::DecodeError, "server sent no certificate");
  // The check sees the certificates before the signature over the transcript is verified.
  if (auto err = config_.VerifyCertificates(*certs)) {
    if (base::As<LocalAlertError>(err)) return err;
    return base::Make<LocalAlertError>(Alert::BadCertificate, err.text(), err);
  }
  Bytes leaf(certs->front().begin(), certs->front().end());
  f.transcript.Add(m->raw);

  // CertificateVerify.
  m = nextHandshakeMessage(true);
  if (!m) return m.error();
  if (m->type != kCertificateVerify) return unexpected("CertificateVerify", m->type);
  auto cv = ParseCertificateVerify(m->body);
  if (!cv) return cv.error();
  if (!contains(hello_->offer().signatureSchemes, cv->scheme) && !contains(config_.ExtraSignatureSchemes, cv->scheme))
    return Fail(Alert::IllegalParameter, fmt::format("server used unoffered signature scheme {:#06x}", cv->scheme));
  if (auto err = VerifyServerSignature(leaf, cv->scheme, ServerSignedContent(f.transcript.Hash()), cv->signature))
    return err;
  f.transcript.Add(m->raw);

  // Finished.
  m = nextHandshakeMessage(true);
  if (!m) return m.error();
  if (m->type != kFinished) return unexpected("Finished", m->type);
  Bytes expected = FinishedVerifyData(*f.suite, f.keys->serverHandshakeSecret(), f.transcript.Hash());
  if (m->body.size() != expected.size() || CRYPTO_memcmp(m->body.data(), expected.data(), expected.size()) != 0)
    return Fail(Alert::DecryptError, "server Finished does not verify");
  f.transcript.Add(m->raw);
  if (!handshakeIn_.empty()) return Fail(Alert::UnexpectedMessage, "data after the server's Finished");

  Bytes finishedHash = f.transcript.Hash();
  f.keys->SetServerFinished(finishedHash);
  readCipher_.SetSecret(*f.suite, f.keys->serverAppSecret());
  return sendClientFlight(f);
}

base::Error Conn::sendClientFlight(Flight& f) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (!sentCcs_ && !hello_->sessionId().empty()) {
    uint8_t ccs = 1;
    writePlainLocked(kChangeCipherSpec, {&ccs, 1}, 0x0303);
    sentCcs_ = true;
  }
  if (f.alps) {
    // Our own EncryptedExtensions with empty ALPS settings for h2.
    const uint8_t ee[] = {kEncryptedExtensions, 0, 0, 6, 0, 4, 0x44, 0xCD, 0, 0};
    writeRecordLocked(kHandshakeRecord, ee);
    f.transcript.Add(ee);
  }
  if (f.certificateRequested) {
    // No client certificate: an empty list.
    Bytes cert;
    ByteWriter w(cert);
    w.u8(kCertificate);
    size_t at = w.open(3);
    w.u8(static_cast<uint8_t>(f.certificateRequestContext.size()));
    w.bytes(f.certificateRequestContext);
    w.u24(0);
    w.close(at, 3);
    writeRecordLocked(kHandshakeRecord, cert);
    f.transcript.Add(cert);
  }
  Bytes verify = FinishedVerifyData(*f.suite, f.keys->clientHandshakeSecret(), f.transcript.Hash());
  Bytes fin = {kFinished, 0, 0, static_cast<uint8_t>(verify.size())};
  fin.insert(fin.end(), verify.begin(), verify.end());
  writeRecordLocked(kHandshakeRecord, fin);
  if (auto err = flushLocked()) return err;
  writeCipher_.SetSecret(*f.suite, f.keys->clientAppSecret());
  return {};
}

}  // namespace halvik::tls
