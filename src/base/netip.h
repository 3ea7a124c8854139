// IP addresses and prefixes as values: parsing, canonical text, containment.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvik::base {

// An IPv4 or IPv6 address. IPv4 addresses are kept as such (not mapped); an invalid (default)
// address is neither.
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint32_t host_order);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes);
  // Parses a dotted quad or an IPv6 literal (no brackets, no zone).
  static std::optional<IPAddr> Parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // For ::ffff:a.b.c.d the IPv4 address a.b.c.d; otherwise the address itself.
  IPAddr Unmap() const;
  int bits() const { return is4() ? 32 : 128; }
  // The address as a 128-bit number (IPv4 in the low 32 bits).
  unsigned __int128 value() const { return value_; }
  static IPAddr FromValue(int family, unsigned __int128 v);
  std::array<uint8_t, 16> bytes16() const;
  uint32_t v4() const { return static_cast<uint32_t>(value_); }
  // Dotted quad, or RFC 5952 text for IPv6.
  std::string String() const;

  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  int family_ = 0;
  unsigned __int128 value_ = 0;
};

// An address and a prefix length; canonical when no host bits are set.
class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int len) : addr_(addr), len_(len) {}
  // Parses "addr/len"; the address may have host bits set (see Masked, IsCanonical).
  static std::optional<IPPrefix> Parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  int len() const { return len_; }
  IPPrefix Masked() const;
  bool IsCanonical() const { return Masked().addr_ == addr_; }
  IPAddr First() const { return Masked().addr_; }
  IPAddr Last() const;
  bool Contains(const IPAddr& a) const;
  std::string String() const;

  friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int len_ = 0;
};

}  // namespace halvik::base
