#include "base/keys.h"

#include <fmt/format.h>

#include "base/base64url.h"
#include "base/quote.h"

namespace halvik::base {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal decoder's error for a byte that is not a digit: "U+0067 'g'", the quoted
// character left out when it is not printable.
Error invalidHexByte(uint8_t b) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  if (IsPrint(b)) {
    char32_t r = b;
    // The byte stands for the code point of the same value, written back as UTF-8.
    if (r < 0x80) {
      text += fmt::format(" '{}'", static_cast<char>(r));
    } else {
      char utf8[3] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F)), 0};
      text += fmt::format(" '{}'", utf8);
    }
  }
  return New(std::move(text));
}

}  // namespace

Result<std::array<uint8_t, 32>> DecodeKey(std::string_view text) {
  Result<std::vector<uint8_t>> raw = DecodeBase64URL(text);
  if (!raw) return raw.error();
  if (raw->size() != 32) return Errorf("key must be 32 bytes, got {}", raw->size());
  std::array<uint8_t, 32> key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<std::array<uint8_t, 8>> ParseShortID(std::string_view text) {
  if (text.size() > 16 || text.size() % 2 != 0)
    return Errorf("short ID {}: want an even number of hex digits, at most 16", Quote(text));
  std::array<uint8_t, 8> id{};
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    if (hi < 0) return invalidHexByte(static_cast<uint8_t>(text[i]));
    int lo = hexValue(text[i + 1]);
    if (lo < 0) return invalidHexByte(static_cast<uint8_t>(text[i + 1]));
    id[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace halvik::base
