// Hexadecimal test data.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvik::testing {

// Takes digits of either case and throws std::invalid_argument on an odd length or any other
// character. Empty text gives an empty vector.
inline std::vector<uint8_t> fromHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (s.size() % 2) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out;
  // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15 = 79.
  for (size_t i = 0; i < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return out;
}

// The caller states N in bytes, so the text needs 2 * N digits; anything else throws.
template <size_t N>
std::array<uint8_t, N> fromHexArray(std::string_view s) {
  auto v = fromHex(s);
  if (v.size() != N) throw std::invalid_argument("hex of the wrong length");
  std::array<uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// Writes two lowercase digits a byte, so 0x0A becomes "0a"; expected texts compared with it must
// be lowercase too.
template <class Bytes>
std::string toHex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace halvik::testing
