// The frame encoder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "wire/frame.h"
#include "wire/varint.h"

namespace halvik::wire {
namespace {

void appendBytes(std::vector<uint8_t>& buf, std::span<const uint8_t> b) {
  AppendUvarint(buf, b.size());
  buf.insert(buf.end(), b.begin(), b.end());
}

void appendText(std::vector<uint8_t>& buf, const std::string& s) {
  appendBytes(buf, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

void appendAck(std::vector<uint8_t>& buf, const Frame& f) {
  const std::vector<AckRange>& r = f.Ranges;
  AppendUvarint(buf, r[0].Hi);
  AppendUvarint(buf, f.AckDelay);
  AppendUvarint(buf, r.size() - 1);
  AppendUvarint(buf, r[0].Hi - r[0].Lo);
  for (size_t i = 1; i < r.size(); ++i) {
    AppendUvarint(buf, r[i - 1].Lo - r[i].Hi - 2);
    AppendUvarint(buf, r[i].Hi - r[i].Lo);
  }
}

}  // namespace

std::vector<uint8_t>& Append(std::vector<uint8_t>& buf, const Frame& f) {
  const auto type = static_cast<uint8_t>(f.Type);
  if (type > static_cast<uint8_t>(Type::Ack)) {
    std::fprintf(stderr, "wire: unknown frame type %#x\n", type);
    std::abort();
  }
  buf.push_back(type);
  switch (f.Type) {
    case Type::Padding:
    case Type::Ping:
      break;
    case Type::Open:
      AppendUvarint(buf, f.StreamID);
      buf.push_back(f.Priority);
      appendText(buf, f.Dest);
      break;
    case Type::Stream:
      AppendUvarint(buf, f.StreamID);
      AppendUvarint(buf, f.Offset);
      buf.push_back(f.FIN ? 0x01 : 0x00);
      appendBytes(buf, f.Data);
      break;
    case Type::Window:
      AppendUvarint(buf, f.StreamID);
      AppendUvarint(buf, f.Offset);
      break;
    case Type::Reset:
      AppendUvarint(buf, f.StreamID);
      AppendUvarint(buf, f.Code);
      break;
    case Type::Close:
      AppendUvarint(buf, f.Code);
      appendText(buf, f.Reason);
      break;
    case Type::Ack:
      appendAck(buf, f);
      break;
  }
  return buf;
}

}  // namespace halvik::wire
