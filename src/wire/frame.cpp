// The frame record's text form and equality.
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "wire/frame.h"

namespace halvik::wire {
namespace {

std::string ranges(const std::vector<AckRange>& rs) {
  std::string out = "[";
  for (size_t i = 0; i < rs.size(); ++i)
    out += fmt::format("{}{{{} {}}}", i ? " " : "", rs[i].Lo, rs[i].Hi);
  out += ']';
  return out;
}

}  // namespace

std::string Frame::String() const {
  switch (Type) {
    case wire::Type::Ping: return "PING";
    case wire::Type::Open: return fmt::format("OPEN({} {})", StreamID, Dest);
    case wire::Type::Stream:
      return fmt::format("STREAM({} @{} +{} fin={})", StreamID, Offset, Data.size(), FIN);
    case wire::Type::Window: return fmt::format("WINDOW({} {})", StreamID, Offset);
    case wire::Type::Reset: return fmt::format("RESET({} {})", StreamID, Code);
    case wire::Type::Close: return fmt::format("CLOSE({} {})", Code, base::Quote(Reason));
    case wire::Type::Ack:
      return fmt::format("ACK({} delay={}\u00b5s)", ranges(Ranges), AckDelay);
    default: return fmt::format("frame({:#x})", static_cast<uint8_t>(Type));
  }
}

bool operator==(const Frame& a, const Frame& b) {
  return a.Type == b.Type && a.StreamID == b.StreamID && a.Priority == b.Priority &&
         a.Dest == b.Dest && a.Offset == b.Offset && a.FIN == b.FIN &&
         std::equal(a.Data.begin(), a.Data.end(), b.Data.begin(), b.Data.end()) &&
         a.Code == b.Code && a.Reason == b.Reason && a.Ranges == b.Ranges &&
         a.AckDelay == b.AckDelay;
}

}  // namespace halvik::wire
