#include "token/fields.h"

#include "token/errors.h"

namespace halvik::token {
namespace {

constexpr size_t kMaxVarintLen = 10;

// Reads a varint at the front of in. Returns the number of bytes used, or 0 when the input ends
// inside the varint or the value does not fit in 64 bits.
size_t readUvarint(ByteView in, uint64_t& v) {
  v = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarintLen; ++i) {
    uint8_t b = in[i];
    if (i == kMaxVarintLen - 1 && b > 1) return 0;
    v |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return i + 1;
    shift += 7;
  }
  return 0;
}

}  // namespace

base::Error fields(ByteView body, const FieldVisitor& visit) {
  while (!body.empty()) {
    uint8_t type = body[0];
    body = body.subspan(1);
    uint64_t len = 0;
    size_t n = readUvarint(body, len);
    if (n == 0) return ErrTruncatedField;
    body = body.subspan(n);
    if (len > body.size()) return ErrTruncatedField;
    if (base::Error err = visit(type, body.first(len))) return err;
    body = body.subspan(len);
  }
  return {};
}

base::Result<uint64_t> uintOf(ByteView value) {
  uint64_t v = 0;
  size_t n = readUvarint(value, v);
  if (n == 0 || n != value.size()) return ErrBadNumber;
  return v;
}

void appendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void appendField(Bytes& out, uint8_t type, ByteView value) {
  out.push_back(type);
  appendUvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void appendField(Bytes& out, uint8_t type, std::string_view value) {
  appendField(out, type, ByteView(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

void appendUintField(Bytes& out, uint8_t type, uint64_t v) {
  Bytes num;
  appendUvarint(num, v);
  appendField(out, type, num);
}

}  // namespace halvik::token
