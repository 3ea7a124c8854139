// Reassembles handshake messages from the records that carry them.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "transport/tls/bytes.h"

namespace halvik::tls {

class HandshakeBuffer {
 public:
  struct Message {
    uint8_t type = 0;
    ByteView body;  // without the 4-byte header
    ByteView raw;   // with it; both valid until the next Add or Next
  };

  // Appends the content of one handshake record.
  void Add(ByteView fragment);
  // The next complete message, or an empty optional-like result (ok, type 0) when more bytes
  // are needed. A declared length above kMaxHandshakeMessage fails.
  base::Result<Message> Next();
  // Whether a partial message is pending (which must not span a key change).
  bool empty() const { return pos_ == buf_.size(); }

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace halvik::tls
