// A TLS 1.3 client connection over a byte stream. The ClientHello is built first (BuildHello)
// so that the caller can read its random and key shares and replace its session ID; Handshake
// then sends it and runs the handshake to its end. After that the connection is itself a byte
// stream of application data.
//
//   Conn c(std::move(stream), cfg);
//   c.BuildHello();
//   ClientHello& h = *c.hello();   // h.raw(), h.random(), h.x25519()->privateKey()
//   h.SetSessionID(id);            // rewrites bytes 39..70 of h.raw()
//   c.Handshake();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/socket_stream.h"
#include "transport/tls/client_hello.h"
#include "transport/tls/handshake_buffer.h"
#include "transport/tls/record_cipher.h"
#include "transport/tls/record_layer.h"

namespace halvik::tls {

struct Config {
  // Sent as SNI (not for an IP literal) and nothing else: there is no chain verification.
  std::string ServerName;
  // Sees the server's DER certificates, leaf first, before CertificateVerify is checked
  // against the leaf; an error aborts the handshake with bad_certificate and is returned.
  // Required: without it Handshake fails, as no other check of the server exists.
  std::function<base::Error(const std::vector<ByteView>& certificates)> VerifyCertificates;
  // CertificateVerify schemes accepted beyond the offered signature_algorithms (for servers
  // whose certificates carry Ed25519 keys, 0x0807).
  std::vector<uint16_t> ExtraSignatureSchemes;
  // Source of the X25519MLKEM768 share; empty means DefaultHybridShareFactory().
  HybridShareFactory Hybrid;
};

// What the handshake settled.
struct ConnectionState {
  uint16_t suite = 0;
  uint16_t group = 0;
  std::string alpn;
  bool retried = false;  // a HelloRetryRequest came first
};

class Conn : public base::ByteStream {
 public:
  Conn(std::unique_ptr<base::ByteStream> stream, Config config);
  ~Conn() override;

  // Builds the Chrome ClientHello without sending it.
  base::Error BuildHello();
  // Uses a hello built elsewhere instead (recorded traces, tests).
  void SetHello(ClientHello hello) { hello_.emplace(std::move(hello)); }
  // The built hello (null before BuildHello/SetHello): random, key shares, SetSessionID.
  ClientHello* hello() { return hello_ ? &*hello_ : nullptr; }

  // Sends the hello (building it first if needed) and completes the handshake. Every failure
  // sends an alert (when it is this side's) and leaves the connection unusable.
  base::Error Handshake();
  const ConnectionState& state() const { return state_; }

  // Application data. Read returns ErrEOF after the server's close_notify. A Read that
  // times out (ErrDeadlineExceeded) may be repeated; every other failure is final.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> buf) override;
  // Sends close_notify when no write is in progress, then closes the stream.
  base::Error Close() override;
  base::Error SetDeadline(base::Time t) override { return stream_->SetDeadline(t); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }

  // Asks for new traffic keys in both directions (KeyUpdate with update_requested).
  base::Error UpdateKeys();

 private:
  struct Flight;
  base::Error runHandshake();
  base::Error readServerHello(Flight& f);
  base::Error readServerFlight(Flight& f);
  base::Error sendClientFlight(Flight& f);
  // The next handshake message while handshaking; CCS records are skipped where allowed.
  base::Result<HandshakeBuffer::Message> nextHandshakeMessage(bool allowCcs);
  base::Error onPostHandshake(const HandshakeBuffer::Message& m);
  // Fails the connection: sends the error's alert when it is a local one.
  base::Error abort(base::Error err);
  // Queues a record, protected once write keys are set.
  void writeRecordLocked(uint8_t type, ByteView content);
  void writePlainLocked(uint8_t type, ByteView content, uint16_t version);
  base::Error sendAlertLocked(uint8_t level, uint8_t code);
  base::Error flushLocked();

  std::unique_ptr<base::ByteStream> stream_;
  Config config_;
  std::optional<ClientHello> hello_;
  ConnectionState state_;

  // Read side, guarded by readMu_.
  std::mutex readMu_;
  RecordReader reader_;
  RecordCipher readCipher_;
  HandshakeBuffer handshakeIn_;
  ByteView pending_;  // decrypted application data not yet returned
  base::Error readErr_;

  // Write side, guarded by writeMu_ (taken after readMu_ when both are needed).
  std::mutex writeMu_;
  RecordCipher writeCipher_;
  Bytes out_;
  base::Error writeErr_;
  bool sentCcs_ = false;

  std::atomic<bool> established_{false};
};

}  // namespace halvik::tls
