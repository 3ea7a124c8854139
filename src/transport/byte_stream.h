// A byte-stream connection that packets can be framed over: a TCP socket, or a TLS connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/socket.h"
#include "base/time.h"

namespace halvik::transport {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into a non-empty buf; base::ErrEOF at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes every byte of buf.
  virtual base::Error Write(std::span<const uint8_t> buf) = 0;
  // Closes the stream; wakes blocked Read and Write calls. May be called from any thread.
  virtual base::Error Close() = 0;
  // One deadline for reading and writing; the zero time clears it. May move while another
  // thread is blocked.
  virtual base::Error SetDeadline(base::Time t) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A base::Socket as a ByteStream.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(base::Socket s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::Error Write(std::span<const uint8_t> buf) override { return s_.Write(buf); }
  base::Error Close() override { return s_.Close(); }
  base::Error SetDeadline(base::Time t) override { return s_.SetDeadline(t); }
  std::string RemoteAddr() const override { return s_.RemoteAddr(); }
  base::Socket& socket() { return s_; }

 private:
  base::Socket s_;
};

}  // namespace halvik::transport
