#include "transport/tls/handshake_buffer.h"

#include "transport/tls/alert.h"
#include "transport/tls/messages.h"

namespace halvik::tls {

void HandshakeBuffer::Add(ByteView fragment) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), fragment.begin(), fragment.end());
}

base::Result<HandshakeBuffer::Message> HandshakeBuffer::Next() {
  Message m;
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return m;
  const uint8_t* p = buf_.data() + pos_;
  size_t len = (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
  if (len > kMaxHandshakeMessage) return Fail(Alert::UnexpectedMessage, "handshake message too large");
  if (avail < 4 + len) return m;
  m.type = p[0];
  m.raw = ByteView(p, 4 + len);
  m.body = m.raw.subspan(4);
  pos_ += 4 + len;
  return m;
}

}  // namespace halvik::tls
