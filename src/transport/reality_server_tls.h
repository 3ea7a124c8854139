// The TLS 1.3 server side of an authenticated REALITY connection: one full handshake with an
// X25519 key exchange and an Ed25519 certificate (signed with scheme 0x0807 whether or not the
// client lists it, as REALITY clients accept it), then application data records.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/result.h"
#include "base/socket_stream.h"
#include "transport/reality_server_hello.h"
#include "transport/tls/handshake_buffer.h"
#include "transport/tls/record_cipher.h"
#include "transport/tls/record_layer.h"

namespace halvik::transport {

class RealityServerTLS final : public base::ByteStream {
 public:
  explicit RealityServerTLS(std::unique_ptr<base::ByteStream> stream);
  ~RealityServerTLS() override;

  // Answers hello, which has already been read from the stream, and completes the handshake.
  // The certificate is DER; signKey is its private key. Call once, before anything else.
  base::Error Handshake(const RealityClientHello& hello, std::span<const uint8_t> certificate, EVP_PKEY* signKey);

  // Application data; ErrEOF after the client's close_notify.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> buf) override;
  // Sends close_notify unless a write is blocked, then closes the stream.
  base::Error Close() override;
  base::Error SetDeadline(base::Time t) override { return stream_->SetDeadline(t); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }

 private:
  base::Error handshake(const RealityClientHello& hello, std::span<const uint8_t> certificate, EVP_PKEY* signKey);
  base::Error readClientFinished(const tls::CipherSuite& suite, std::span<const uint8_t> clientSecret,
                                 std::span<const uint8_t> transcriptHash);
  base::Error onHandshakeMessage(const tls::HandshakeBuffer::Message& m);
  base::Error flushLocked();

  std::unique_ptr<base::ByteStream> stream_;

  std::mutex readMu_;  // taken before writeMu_ when both are needed
  tls::RecordReader reader_;
  tls::RecordCipher readCipher_;
  tls::HandshakeBuffer handshakeIn_;
  std::span<const uint8_t> pending_;
  base::Error readErr_;

  std::mutex writeMu_;
  tls::RecordCipher writeCipher_;
  tls::Bytes out_;
  base::Error writeErr_;
};

}  // namespace halvik::transport
