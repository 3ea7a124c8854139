// Records after (and beneath) the handshake: application data, alerts, KeyUpdate and tickets.
#include "transport/tls/conn.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "transport/tls/alert.h"
#include "transport/tls/messages.h"

namespace halvik::tls {

namespace {
constexpr uint8_t kLevelWarning = 1;
constexpr uint8_t kLevelFatal = 2;
// Records gathered before one write to the stream.
constexpr size_t kWriteBatch = 64 * 1024;
}  // namespace

Conn::Conn(std::unique_ptr<base::ByteStream> stream, Config config)
    : stream_(std::move(stream)), config_(std::move(config)), reader_(*stream_) {
  out_.reserve(kWriteBatch + kRecordHeaderLen + kMaxPlaintext + 1 + kAeadTagLen);
}

Conn::~Conn() = default;

base::Error Conn::BuildHello() {
  auto h = ClientHello::BuildChrome133(config_.ServerName,
                                       config_.Hybrid ? config_.Hybrid : DefaultHybridShareFactory());
  if (!h) return h.error();
  hello_.emplace(std::move(*h));
  return {};
}

void Conn::writeRecordLocked(uint8_t type, ByteView content) {
  if (writeCipher_.active())
    writeCipher_.Seal(type, content, out_);
  else
    writePlainLocked(type, content, 0x0303);
}

void Conn::writePlainLocked(uint8_t type, ByteView content, uint16_t version) {
  ByteWriter w(out_);
  w.u8(type);
  w.u16(version);
  w.u16(static_cast<uint16_t>(content.size()));
  w.bytes(content);
}

base::Error Conn::flushLocked() {
  if (out_.empty()) return {};
  base::Error err = stream_->Write(out_);
  out_.clear();
  return err;
}

base::Error Conn::sendAlertLocked(uint8_t level, uint8_t code) {
  uint8_t alert[2] = {level, code};
  writeRecordLocked(kAlertRecord, alert);
  return flushLocked();
}

base::Error Conn::abort(base::Error err) {
  if (auto* local = base::As<LocalAlertError>(err)) {
    std::lock_guard<std::mutex> lock(writeMu_);
    if (!writeErr_) {
      out_.clear();
      sendAlertLocked(kLevelFatal, static_cast<uint8_t>(local->alert()));
    }
  }
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    if (!writeErr_) writeErr_ = err;
  }
  if (!readErr_) readErr_ = err;
  return err;
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> lock(readMu_);
  if (!established_) return Fail(Alert::InternalError, "read before the handshake");
  if (buf.empty()) return pending_.empty() && readErr_ ? base::Result<size_t>(readErr_) : size_t(0);
  while (pending_.empty()) {
    if (readErr_) return readErr_;
    auto rec = reader_.Next(true);
    if (!rec) {
      // A passed deadline leaves a partial record buffered; a later Read goes on with it.
      if (base::Is(rec.error(), base::ErrDeadlineExceeded)) return rec.error();
      return abort(rec.error());
    }
    if (rec->header.type != kApplicationData)
      return abort(Fail(Alert::UnexpectedMessage, "unprotected record after the handshake"));
    uint8_t type = 0;
    ByteView content;
    if (auto err = readCipher_.Open(rec->headerBytes, rec->body, type, content)) return abort(err);
    if (type == kApplicationData) {
      if (!handshakeIn_.empty()) return abort(Fail(Alert::UnexpectedMessage, "data inside a handshake message"));
      pending_ = content;
    } else if (type == kAlertRecord) {
      if (content.size() != 2) return abort(Fail(Alert::DecodeError, "malformed alert"));
      if (content[1] == static_cast<uint8_t>(Alert::CloseNotify)) {
        readErr_ = base::ErrEOF;
        return readErr_;
      }
      if (content[1] == 90 && content[0] == kLevelWarning) continue;  // user_canceled
      readErr_ = base::Make<PeerAlertError>(content[1]);
      std::lock_guard<std::mutex> w(writeMu_);
      if (!writeErr_) writeErr_ = readErr_;
      return readErr_;
    } else if (type == kHandshakeRecord) {
      handshakeIn_.Add(content);
      for (;;) {
        auto m = handshakeIn_.Next();
        if (!m) return abort(m.error());
        if (m->type == 0) break;
        if (auto err = onPostHandshake(*m)) return abort(err);
      }
    } else {
      return abort(Fail(Alert::UnexpectedMessage, "unexpected record type after the handshake"));
    }
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  return n;
}

base::Error Conn::onPostHandshake(const HandshakeBuffer::Message& m) {
  switch (m.type) {
    case kNewSessionTicket:
      return CheckNewSessionTicket(m.body);  // tickets are not used: every handshake is full
    case kKeyUpdate: {
      auto requested = ParseKeyUpdate(m.body);
      if (!requested) return requested.error();
      if (!handshakeIn_.empty()) return Fail(Alert::UnexpectedMessage, "KeyUpdate not at a record end");
      readCipher_.SetSecret(*readCipher_.suite(), NextTrafficSecret(*readCipher_.suite(), readCipher_.secret()));
      if (!*requested) return {};
      std::lock_guard<std::mutex> lock(writeMu_);
      if (writeErr_) return {};
      uint8_t update[5] = {kKeyUpdate, 0, 0, 1, 0};
      writeRecordLocked(kHandshakeRecord, update);
      if (auto err = flushLocked()) {
        writeErr_ = err;
        return {};
      }
      writeCipher_.SetSecret(*writeCipher_.suite(), NextTrafficSecret(*writeCipher_.suite(), writeCipher_.secret()));
      return {};
    }
    default:
      return Fail(Alert::UnexpectedMessage, fmt::format("unexpected handshake message {} after the handshake", m.type));
  }
}

base::Error Conn::Write(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (!established_) return Fail(Alert::InternalError, "write before the handshake");
  if (writeErr_) return writeErr_;
  while (!buf.empty()) {
    size_t n = std::min(buf.size(), kMaxPlaintext);
    writeRecordLocked(kApplicationData, buf.first(n));
    buf = buf.subspan(n);
    if (out_.size() >= kWriteBatch || buf.empty()) {
      if (auto err = flushLocked()) {
        writeErr_ = err;
        return err;
      }
    }
  }
  return {};
}

base::Error Conn::UpdateKeys() {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (!established_) return Fail(Alert::InternalError, "key update before the handshake");
  if (writeErr_) return writeErr_;
  uint8_t update[5] = {kKeyUpdate, 0, 0, 1, 1};
  writeRecordLocked(kHandshakeRecord, update);
  if (auto err = flushLocked()) {
    writeErr_ = err;
    return err;
  }
  writeCipher_.SetSecret(*writeCipher_.suite(), NextTrafficSecret(*writeCipher_.suite(), writeCipher_.secret()));
  return {};
}

base::Error Conn::Close() {
  // A writer blocked on the stream keeps the lock; the stream's Close then wakes it instead.
  if (established_ && writeMu_.try_lock()) {
    if (!writeErr_) {
      sendAlertLocked(kLevelWarning, static_cast<uint8_t>(Alert::CloseNotify));
      writeErr_ = base::ErrClosed;
    }
    writeMu_.unlock();
  }
  return stream_->Close();
}

}  // namespace halvik::tls
