// The TLS 1.3 server side of an authenticated REALITY connection: one full handshake with an
// X25519 key exchange and an Ed25519 certificate (signed with scheme 0x0807 whether or not the
// client lists it, as REALITY clients accept it), then application data records. The client's
// first records can be taken without waiting (ReadReady), so that one thread can wait on many
// connections for them. A KeyUpdate that asks for one in return is answered before the next
// application data that the server sends, so that reading never writes.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/result.h"
#include "base/socket_stream.h"
#include "transport/ready_reader.h"
#include "transport/reality_server_hello.h"
#include "transport/tls/handshake_buffer.h"
#include "transport/tls/record_cipher.h"
#include "transport/tls/record_layer.h"

namespace halvik::transport {

class RealityServerTLS final : public base::ByteStream, public ReadyReader {
 public:
  explicit RealityServerTLS(std::unique_ptr<base::ByteStream> stream);
  ~RealityServerTLS() override;

  // Answers hello, which has already been read from the stream, and completes the handshake.
  // The certificate is DER; signKey is its private key. Call once, before anything else.
  base::Error Handshake(const RealityClientHello& hello, std::span<const uint8_t> certificate, EVP_PKEY* signKey);

  // Application data; ErrEOF after the client's close_notify.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // The socket's descriptor; -1 when the stream is not a socket or once it is closed.
  int ReadyFd() const override;
  // Application data as Read gives it, from the records already received and, when readable,
  // from one more receive; 0 while no whole record of data is there.
  base::Result<size_t> ReadReady(std::span<uint8_t> buf, bool readable) override;
  base::Error Write(std::span<const uint8_t> buf) override;
  // Sends close_notify unless a write is blocked, then closes the stream.
  base::Error Close() override;
  base::Error SetDeadline(base::Time t) override { return stream_->SetDeadline(t); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }

 private:
  base::Error handshake(const RealityClientHello& hello, std::span<const uint8_t> certificate, EVP_PKEY* signKey);
  base::Error readClientFinished(const tls::CipherSuite& suite, std::span<const uint8_t> clientSecret,
                                 std::span<const uint8_t> transcriptHash);
  // Takes in one record read after the handshake; readMu_ held.
  base::Error onRecord(const tls::RecordReader::Record& rec);
  base::Error onHandshakeMessage(const tls::HandshakeBuffer::Message& m);
  // Hands out what pending_ holds; readMu_ held.
  size_t takePending(std::span<uint8_t> buf);
  base::Error flushLocked();

  std::unique_ptr<base::ByteStream> stream_;
  base::Socket* const socket_;  // stream_'s socket when it is one, else null

  std::mutex readMu_;  // taken before writeMu_ when both are needed
  tls::RecordReader reader_;
  tls::RecordCipher readCipher_;
  tls::HandshakeBuffer handshakeIn_;
  std::span<const uint8_t> pending_;
  base::Error readErr_;

  // The client asked for new keys both ways: the next application data goes after a KeyUpdate.
  std::atomic<bool> updateOwed_{false};

  std::mutex writeMu_;
  tls::RecordCipher writeCipher_;
  tls::Bytes out_;
  base::Error writeErr_;
};

}  // namespace halvik::transport
