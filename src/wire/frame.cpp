// The frame record's text form and equality.
#include <algorithm>

#include <fmt/format.h>

#include "wire/frame.h"

namespace halvik::wire {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8Rune(std::string_view s, size_t i, char32_t& r) {
  const auto c = static_cast<uint8_t>(s[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < least[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Non-ASCII code points printed escaped: the C1 controls and the invisible formatting marks.
bool printable(char32_t r) {
  return !(r < 0xA0 || r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF ||
           (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE);
}

// s in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for unprintable code points.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = utf8Rune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (printable(r)) out.append(s.substr(i, n));
    else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    else out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    i += n;
  }
  out += '"';
  return out;
}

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
    case wire::Type::Close: return fmt::format("CLOSE({} {})", Code, quote(Reason));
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
