/*
 * Parses, prints and compares IP addresses and prefixes by holding both families as a 128-bit
 * number plus a family tag. Text is read by inet_pton and turned into host order, and the
 * factories end in FromValue, which sets the tag and the number. The prefix operations are then
 * plain bit arithmetic on that number with a mask of the host bits.
 */
#include "base/netip.h"

#include "socket_headers.h"

#include <charconv>

namespace halvik::base {

namespace {

// The host bits of a prefix as ones: for bits 32 and len 24, 0xffffffff >> 24 gives 0xff. A
// full-length prefix returns early and 128 bits get their own case, because shifting a 128-bit
// number by 128 is undefined.
unsigned __int128 hostMask(int bits, int len) {
  if (len >= bits) return 0;
  unsigned __int128 all = bits == 128 ? ~static_cast<unsigned __int128>(0)
                                      : ((static_cast<unsigned __int128>(1) << bits) - 1);
  return all >> len;
}

}  // namespace

IPAddr IPAddr::V4(uint32_t host_order) { return FromValue(4, host_order); }

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b) {
  unsigned __int128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return FromValue(6, v);
}

IPAddr IPAddr::FromValue(int family, unsigned __int128 v) {
  IPAddr a;
  a.family_ = family;
  // IPv4 keeps the low 32 bits only, so equal addresses always have equal numbers.
  a.value_ = family == 4 ? static_cast<uint32_t>(v) : v;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  // A colon decides the family; the copy above gives inet_pton the terminating NUL it needs.
  if (s.find(':') == std::string::npos) {
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    return V4(ntohl(a4.s_addr));
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 16; i++) b[i] = a6.s6_addr[i];
  return V6(b);
}

IPAddr IPAddr::Unmap() const {
  if (is6() && (value_ >> 32) == 0xffff) return V4(static_cast<uint32_t>(value_));
  return *this;
}

std::array<uint8_t, 16> IPAddr::bytes16() const {
  std::array<uint8_t, 16> b{};
  unsigned __int128 v = value_;
  for (int i = 15; i >= 0; i--, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return b;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4()) {
    in_addr a4{};  // Winsock's in_addr is a union whose first member is a byte
    a4.s_addr = htonl(v4());
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  if (!is6()) return "invalid IP";
  if ((value_ >> 32) == 0xffff) return "::ffff:" + Unmap().String();  // RFC 5952 section 5
  // RFC 5952: lower case, leading zeros dropped, the longest run of two or more zero groups
  // (the first of equal runs) written as "::".
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(value_ >> (112 - 16 * i));
  // Starting at length 1 with a strict comparison leaves a lone zero group as "0" and keeps the
  // first of equal runs.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { i++; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen) { best = i; bestLen = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own i++ adds the last step. For 2001:db8::1 the run is groups 2 to 6, so i goes
      // to 6 and then 7, and the "1" follows "::" without another colon.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char h[5];
    auto r = std::to_chars(h, h + sizeof h, g[i], 16);
    out.append(h, r.ptr);
  }
  return out;
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view lenText = text.substr(slash + 1);
  // At most three digits and no leading zero, so "/08" is refused while "/0" passes.
  if (lenText.empty() || lenText.size() > 3 || (lenText.size() > 1 && lenText[0] == '0'))
    return std::nullopt;
  int len = 0;
  auto r = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  if (r.ec != std::errc() || r.ptr != lenText.data() + lenText.size()) return std::nullopt;
  if (len < 0 || len > addr->bits()) return std::nullopt;
  return IPPrefix(*addr, len);
}

IPPrefix IPPrefix::Masked() const {
  unsigned __int128 m = hostMask(addr_.bits(), len_);
  return IPPrefix(IPAddr::FromValue(addr_.is4() ? 4 : 6, addr_.value() & ~m), len_);
}

IPAddr IPPrefix::Last() const {
  unsigned __int128 m = hostMask(addr_.bits(), len_);
  return IPAddr::FromValue(addr_.is4() ? 4 : 6, addr_.value() | m);
}

bool IPPrefix::Contains(const IPAddr& a) const {
  // The families must match, so an IPv4-mapped IPv6 address is not found in an IPv4 prefix unless
  // the caller unmaps it first.
  if (!a.valid() || a.is4() != addr_.is4()) return false;
  unsigned __int128 m = hostMask(addr_.bits(), len_);
  return (a.value() & ~m) == (addr_.value() & ~m);
}

std::string IPPrefix::String() const { return addr_.String() + "/" + std::to_string(len_); }

}  // namespace halvik::base
