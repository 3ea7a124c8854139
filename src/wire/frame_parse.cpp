// The frame decoder.
#include "wire/frame.h"
#include "wire/varint.h"

namespace halvik::wire {

const base::Error errMalformedFrame = base::New("malformed frame");

namespace {

// The unread rest of one frame with a sticky failure flag: once a read fails every later read
// yields zero or nothing and the rest counts as consumed.
class reader {
 public:
  explicit reader(std::span<const uint8_t> b) : rest_(b) {}

  bool failed() const { return failed_; }
  std::span<const uint8_t> rest() const { return rest_; }

  uint64_t uvarint() {
    if (failed_) return 0;
    uint64_t v = 0;
    size_t n = Uvarint(rest_, v);
    if (n == 0) return fail(), 0;
    rest_ = rest_.subspan(n);
    return v;
  }

  uint8_t byte() {
    if (failed_ || rest_.empty()) return fail(), 0;
    uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }

  std::span<const uint8_t> bytes() {
    uint64_t n = uvarint();
    if (failed_ || n > rest_.size()) return fail(), std::span<const uint8_t>{};
    auto b = rest_.first(n);
    rest_ = rest_.subspan(n);
    return b;
  }

  void text(std::string& out) {
    auto b = bytes();
    out.assign(b.begin(), b.end());
  }

 private:
  void fail() {
    failed_ = true;
    rest_ = {};
  }

  std::span<const uint8_t> rest_;
  bool failed_ = false;
};

base::Error readAck(reader& r, Frame& f) {
  uint64_t largest = r.uvarint();
  f.AckDelay = r.uvarint();
  uint64_t count = r.uvarint();
  uint64_t first = r.uvarint();
  if (r.failed() || first > largest || count >= maxAckRanges)
    return base::Errorf("{}: bad ACK", errMalformedFrame);
  f.Ranges.push_back({largest - first, largest});
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = r.uvarint();
    uint64_t length = r.uvarint();
    uint64_t p = f.Ranges.back().Lo;
    // p < gap + 2 and length > p - gap - 2, without wrap-around.
    if (r.failed() || p < 2 || p - 2 < gap || length > p - 2 - gap)
      return base::Errorf("{}: bad ACK range", errMalformedFrame);
    uint64_t hi = p - 2 - gap;
    f.Ranges.push_back({hi - length, hi});
  }
  return {};
}

// Clears f for reuse, keeping the capacity of its strings and range list.
void reset(Frame& f) {
  f.Type = Type::Padding;
  f.StreamID = 0;
  f.Priority = 0;
  f.Dest.clear();
  f.Offset = 0;
  f.FIN = false;
  f.Data = {};
  f.Code = 0;
  f.Reason.clear();
  f.Ranges.clear();
  f.AckDelay = 0;
}

}  // namespace

base::Error parseOne(std::span<const uint8_t>& payload, Frame& f) {
  reset(f);
  const uint8_t type = payload[0];
  if (type > static_cast<uint8_t>(Type::Ack))
    return base::Errorf("{}: unknown type {:#x}", errMalformedFrame, type);
  f.Type = static_cast<Type>(type);
  reader r(payload.subspan(1));
  switch (f.Type) {
    case Type::Padding:
    case Type::Ping:
      break;
    case Type::Open:
      f.StreamID = r.uvarint();
      f.Priority = r.byte();
      r.text(f.Dest);
      break;
    case Type::Stream:
      f.StreamID = r.uvarint();
      f.Offset = r.uvarint();
      f.FIN = (r.byte() & 1) != 0;
      f.Data = r.bytes();
      break;
    case Type::Window:
      f.StreamID = r.uvarint();
      f.Offset = r.uvarint();
      break;
    case Type::Reset:
      f.StreamID = r.uvarint();
      f.Code = r.uvarint();
      break;
    case Type::Close:
      f.Code = r.uvarint();
      r.text(f.Reason);
      break;
    case Type::Ack:
      if (base::Error err = readAck(r, f)) return err;
      break;
  }
  if (r.failed()) return base::Errorf("{}: truncated {}", errMalformedFrame, type);
  payload = r.rest();
  return {};
}

base::Error Parse(std::span<const uint8_t> payload, std::vector<Frame>& frames) {
  size_t n = 0;
  base::Error err;
  while (!payload.empty()) {
    if (n == frames.size()) frames.emplace_back();
    if ((err = parseOne(payload, frames[n]))) break;
    if (frames[n].Type == Type::Padding) break;
    ++n;
  }
  frames.resize(n);
  return err;
}

}  // namespace halvik::wire
