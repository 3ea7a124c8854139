#include "transport/reality_server_tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "transport/tls/alert.h"
#include "transport/tls/certificate_verify.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/key_share.h"
#include "transport/tls/messages.h"
#include "transport/tls/secure_random.h"
#include "transport/tls/transcript.h"

namespace halvik::transport {
namespace {

constexpr uint8_t kLevelWarning = 1;
constexpr uint8_t kAlertCloseNotify = 0;
constexpr size_t kWriteBatch = 64 * 1024;

base::Error fail(const std::string& what) { return base::New("reality server: " + what); }

// A handshake message: type, 24-bit length, body.
tls::Bytes message(uint8_t type, const tls::Bytes& body) {
  tls::Bytes m;
  tls::ByteWriter w(m);
  w.u8(type);
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return m;
}

tls::Bytes serverHello(const RealityClientHello& hello, std::span<const uint8_t> random, uint16_t suite,
                       std::span<const uint8_t> share) {
  tls::Bytes body;
  tls::ByteWriter w(body);
  w.u16(0x0303);
  w.bytes(random);
  w.u8(static_cast<uint8_t>(hello.sessionID.size()));
  w.bytes(hello.sessionID);
  w.u16(suite);
  w.u8(0);
  size_t exts = w.open(2);
  w.u16(43);  // supported_versions: TLS 1.3
  w.u16(2);
  w.u16(0x0304);
  w.u16(51);  // key_share: X25519
  w.u16(static_cast<uint16_t>(4 + share.size()));
  w.u16(tls::kGroupX25519);
  w.u16(static_cast<uint16_t>(share.size()));
  w.bytes(share);
  w.close(exts, 2);
  return message(tls::kServerHello, body);
}

tls::Bytes certificateMessage(std::span<const uint8_t> der) {
  tls::Bytes body;
  tls::ByteWriter w(body);
  w.u8(0);  // request context
  size_t list = w.open(3);
  w.u24(static_cast<uint32_t>(der.size()));
  w.bytes(der);
  w.u16(0);  // no entry extensions
  w.close(list, 3);
  return message(tls::kCertificate, body);
}

base::Result<tls::Bytes> certificateVerify(EVP_PKEY* key, std::span<const uint8_t> transcriptHash) {
  tls::Bytes content = tls::ServerSignedContent(transcriptHash);
  uint8_t sig[64];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(md, sig, &sigLen, content.data(), content.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) {
    ERR_clear_error();
    return fail("signing CertificateVerify failed");
  }
  tls::Bytes body;
  tls::ByteWriter w(body);
  w.u16(tls::kSchemeEd25519);
  w.u16(static_cast<uint16_t>(sigLen));
  w.bytes({sig, sigLen});
  return message(tls::kCertificateVerify, body);
}

base::Socket* socketOf(base::ByteStream& s) {
  auto* ss = dynamic_cast<base::SocketStream*>(&s);
  return ss ? &ss->socket() : nullptr;
}

}  // namespace

RealityServerTLS::RealityServerTLS(std::unique_ptr<base::ByteStream> stream)
    : stream_(std::move(stream)), socket_(socketOf(*stream_)), reader_(*stream_) {
  out_.reserve(kWriteBatch + tls::kRecordHeaderLen + tls::kMaxCiphertext);
}

RealityServerTLS::~RealityServerTLS() = default;

base::Error RealityServerTLS::Handshake(const RealityClientHello& hello, std::span<const uint8_t> certificate,
                                        EVP_PKEY* signKey) {
  std::lock_guard<std::mutex> lock(readMu_);
  if (auto err = handshake(hello, certificate, signKey)) {
    std::lock_guard<std::mutex> w(writeMu_);
    readErr_ = writeErr_ = err;
    return err;
  }
  return {};
}

base::Error RealityServerTLS::handshake(const RealityClientHello& hello, std::span<const uint8_t> certificate,
                                        EVP_PKEY* signKey) {
  const tls::CipherSuite* suite = nullptr;
  for (uint16_t s : hello.suites)
    if ((suite = tls::FindCipherSuite(s))) break;
  if (!suite) return fail("no TLS 1.3 cipher suite in common");
  if (hello.x25519.empty()) return fail("no X25519 key share");
  auto share = tls::X25519Share::Generate();
  if (!share) return share.error();
  auto shared = (*share)->Finish(hello.x25519);
  if (!shared) return shared.error();
  uint8_t random[32];
  if (auto err = tls::RandomFill(random)) return err;

  tls::Transcript transcript;
  transcript.SetHash(suite->hash());
  transcript.Add(hello.raw);
  tls::Bytes sh = serverHello(hello, random, suite->id, (*share)->keyExchange());
  transcript.Add(sh);
  tls::KeySchedule keys(*suite);
  keys.SetSharedSecret(*shared, transcript.Hash());
  OPENSSL_cleanse(shared->data(), shared->size());

  std::lock_guard<std::mutex> w(writeMu_);
  tls::ByteWriter plain(out_);
  plain.u8(tls::kHandshakeRecord);
  plain.u16(0x0303);
  plain.u16(static_cast<uint16_t>(sh.size()));
  plain.bytes(sh);
  const uint8_t ccs[] = {tls::kChangeCipherSpec, 3, 3, 0, 1, 1};
  out_.insert(out_.end(), ccs, ccs + sizeof ccs);
  writeCipher_.SetSecret(*suite, keys.serverHandshakeSecret());
  readCipher_.SetSecret(*suite, keys.clientHandshakeSecret());

  tls::Bytes flight;
  auto add = [&](const tls::Bytes& m) {
    transcript.Add(m);
    flight.insert(flight.end(), m.begin(), m.end());
  };
  add(message(tls::kEncryptedExtensions, {0, 0}));
  add(certificateMessage(certificate));
  auto cv = certificateVerify(signKey, transcript.Hash());
  if (!cv) return cv.error();
  add(*cv);
  add(message(tls::kFinished, tls::FinishedVerifyData(*suite, keys.serverHandshakeSecret(), transcript.Hash())));
  for (size_t at = 0; at < flight.size(); at += tls::kMaxPlaintext) {
    size_t n = std::min(tls::kMaxPlaintext, flight.size() - at);
    writeCipher_.Seal(tls::kHandshakeRecord, tls::ByteView(flight).subspan(at, n), out_);
  }
  if (auto err = flushLocked()) return err;
  tls::Bytes serverFinishedHash = transcript.Hash();
  keys.SetServerFinished(serverFinishedHash);
  writeCipher_.SetSecret(*suite, keys.serverAppSecret());
  if (auto err = readClientFinished(*suite, keys.clientHandshakeSecret(), serverFinishedHash)) return err;
  readCipher_.SetSecret(*suite, keys.clientAppSecret());
  return {};
}

base::Error RealityServerTLS::readClientFinished(const tls::CipherSuite& suite, std::span<const uint8_t> clientSecret,
                                                 std::span<const uint8_t> transcriptHash) {
  for (;;) {
    auto m = handshakeIn_.Next();
    if (!m) return m.error();
    if (m->type == tls::kFinished) {
      tls::Bytes want = tls::FinishedVerifyData(suite, clientSecret, transcriptHash);
      if (m->body.size() != want.size() || CRYPTO_memcmp(m->body.data(), want.data(), want.size()) != 0)
        return fail("client Finished does not verify");
      if (!handshakeIn_.empty()) return fail("data after the client's Finished");
      return {};
    }
    if (m->type != 0) return fail(fmt::format("expected Finished, got handshake message {}", m->type));
    auto rec = reader_.Next(true);
    if (!rec) return rec.error();
    uint8_t type = rec->header.type;
    if (type == tls::kChangeCipherSpec) {
      if (rec->body.size() != 1 || rec->body[0] != 1) return fail("malformed change_cipher_spec");
      continue;
    }
    if (type != tls::kApplicationData) return fail("unprotected record after ServerHello");
    tls::ByteView content;
    if (auto err = readCipher_.Open(rec->headerBytes, rec->body, type, content)) return err;
    if (type == tls::kAlertRecord) {
      if (content.size() != 2) return fail("malformed alert");
      return base::Make<tls::PeerAlertError>(content[1]);
    }
    if (type != tls::kHandshakeRecord || content.empty()) return fail("expected the client's Finished");
    handshakeIn_.Add(content);
  }
}

base::Result<size_t> RealityServerTLS::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> lock(readMu_);
  while (pending_.empty()) {
    if (readErr_) return readErr_;
    auto rec = reader_.Next(true);
    if (!rec) return readErr_ = rec.error();
    if (auto err = onRecord(*rec)) return readErr_ = err;
  }
  return takePending(buf);
}

int RealityServerTLS::ReadyFd() const { return socket_ ? socket_->fd() : -1; }

base::Result<size_t> RealityServerTLS::ReadReady(std::span<uint8_t> buf, bool readable) {
  std::lock_guard<std::mutex> lock(readMu_);
  while (pending_.empty()) {
    if (readErr_) return readErr_;
    auto rec = reader_.Buffered(true, readable);
    readable = false;  // one receive at most
    if (!rec) return readErr_ = rec.error();
    if (!*rec) return size_t{0};
    if (auto err = onRecord(**rec)) return readErr_ = err;
  }
  return takePending(buf);
}

size_t RealityServerTLS::takePending(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  return n;
}

base::Error RealityServerTLS::onRecord(const tls::RecordReader::Record& rec) {
  uint8_t type = rec.header.type;
  tls::ByteView content;
  if (type != tls::kApplicationData) return fail("unprotected record after the handshake");
  if (auto err = readCipher_.Open(rec.headerBytes, rec.body, type, content)) return err;
  if (type == tls::kApplicationData) {
    pending_ = content;
  } else if (type == tls::kAlertRecord) {
    if (content.size() != 2) return fail("malformed alert");
    return content[1] == kAlertCloseNotify ? base::ErrEOF : base::Make<tls::PeerAlertError>(content[1]);
  } else if (type == tls::kHandshakeRecord) {
    handshakeIn_.Add(content);
    for (;;) {
      auto m = handshakeIn_.Next();
      if (!m) return m.error();
      if (m->type == 0) break;
      if (auto err = onHandshakeMessage(*m)) return err;
    }
  } else {
    return fail("unexpected record type after the handshake");
  }
  return {};
}

base::Error RealityServerTLS::onHandshakeMessage(const tls::HandshakeBuffer::Message& m) {
  if (m.type != tls::kKeyUpdate) return fail(fmt::format("unexpected handshake message {}", m.type));
  auto requested = tls::ParseKeyUpdate(m.body);
  if (!requested) return requested.error();
  if (!handshakeIn_.empty()) return fail("KeyUpdate not at a record end");
  const tls::CipherSuite& suite = *readCipher_.suite();
  readCipher_.SetSecret(suite, tls::NextTrafficSecret(suite, readCipher_.secret()));
  if (*requested) updateOwed_.store(true, std::memory_order_relaxed);
  return {};
}

base::Error RealityServerTLS::Write(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (writeErr_) return writeErr_;
  if (!buf.empty() && updateOwed_.exchange(false, std::memory_order_relaxed)) {
    const tls::CipherSuite& suite = *writeCipher_.suite();
    const uint8_t update[] = {tls::kKeyUpdate, 0, 0, 1, 0};
    writeCipher_.Seal(tls::kHandshakeRecord, update, out_);
    writeCipher_.SetSecret(suite, tls::NextTrafficSecret(suite, writeCipher_.secret()));
  }
  while (!buf.empty()) {
    size_t n = std::min(buf.size(), tls::kMaxPlaintext);
    writeCipher_.Seal(tls::kApplicationData, buf.first(n), out_);
    buf = buf.subspan(n);
    if (out_.size() >= kWriteBatch || buf.empty())
      if (auto err = flushLocked()) return writeErr_ = err;
  }
  return {};
}

base::Error RealityServerTLS::Close() {
  if (writeMu_.try_lock()) {
    if (!writeErr_ && writeCipher_.active()) {
      const uint8_t alert[] = {kLevelWarning, kAlertCloseNotify};
      writeCipher_.Seal(tls::kAlertRecord, alert, out_);
      (void)flushLocked();
      writeErr_ = base::ErrClosed;
    }
    writeMu_.unlock();
  }
  return stream_->Close();
}

base::Error RealityServerTLS::flushLocked() {
  if (out_.empty()) return {};
  base::Error err = stream_->Write(out_);
  out_.clear();
  return err;
}

}  // namespace halvik::transport
