// A byte-stream connection (a socket, or a TLS connection over one) and a Socket as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/socket.h"
#include "base/time.h"

namespace halvik::base {

// Read and Write may run in two threads at once; Close and SetDeadline may be called from any
// thread and wake blocked calls.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into a non-empty buf; ErrEOF at the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes every byte of buf.
  virtual Error Write(std::span<const uint8_t> buf) = 0;
  virtual Error Close() = 0;
  // One deadline for reading and writing; the zero time clears it. May move while another
  // thread is blocked.
  virtual Error SetDeadline(Time t) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A Socket as a ByteStream.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  Error Write(std::span<const uint8_t> buf) override { return s_.Write(buf); }
  Error Close() override { return s_.Close(); }
  Error SetDeadline(Time t) override { return s_.SetDeadline(t); }
  std::string RemoteAddr() const override { return s_.RemoteAddr(); }
  Socket& socket() { return s_; }

 private:
  Socket s_;
};

}  // namespace halvik::base
