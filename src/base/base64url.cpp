#include "base/base64url.h"

#include <array>

namespace halvik::base {
namespace {

struct Alphabet {
  const char* chars;
  bool padded;
  std::array<uint8_t, 256> values;  // 0xff: not in the alphabet

  constexpr Alphabet(const char* c, bool p) : chars(c), padded(p), values{} {
    for (auto& v : values) v = 0xff;
    for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(c[i])] = static_cast<uint8_t>(i);
  }
};

constexpr Alphabet kURL("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
constexpr Alphabet kStd("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);

std::string encode(const Alphabet& a, std::span<const uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += a.chars[v >> 18];
    out += a.chars[(v >> 12) & 63];
    out += a.chars[(v >> 6) & 63];
    out += a.chars[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
  out += a.chars[v >> 18];
  out += a.chars[(v >> 12) & 63];
  if (rest == 2) out += a.chars[(v >> 6) & 63];
  if (a.padded) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Error corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// Decodes in quanta of four characters; a final quantum of two or three characters is padded
// with "=" in the padded form and simply ends in the unpadded one.
Result<std::vector<uint8_t>> decode(const Alphabet& a, std::string_view in) {
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3 + 2);
  size_t si = 0;
  while (si < in.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t n = 0;  // characters of this quantum
    for (; n < 4; ++n) {
      if (si == in.size()) {
        if (n == 1 || a.padded) return corrupt(si - n);
        break;
      }
      uint8_t c = static_cast<uint8_t>(in[si++]);
      if (a.values[c] != 0xff) {
        q[n] = a.values[c];
        continue;
      }
      if (!a.padded || c != '=' || n < 2) return corrupt(si - 1);
      if (n == 2) {  // "==" expected
        if (si == in.size()) return corrupt(in.size());
        if (in[si] != '=') return corrupt(si - 1);
        ++si;
      }
      if (si < in.size()) return corrupt(si);  // data after the padding
      break;
    }
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    uint8_t b0 = v >> 16, b1 = (v >> 8) & 0xff, b2 = v & 0xff;
    if (n == 4) {
      out.insert(out.end(), {b0, b1, b2});
      continue;
    }
    // A short final quantum (two or three characters; the loop starts only with input left):
    // its unused low bits must be zero.
    size_t tail = a.padded ? (si - (4 - n)) : si;  // offset just past its last character
    if (n == 3) {
      if (b2 != 0) return corrupt(tail - 1);
      out.insert(out.end(), {b0, b1});
    } else {
      if (b1 != 0 || b2 != 0) return corrupt(tail - 2);
      out.push_back(b0);
    }
    break;
  }
  return out;
}

}  // namespace

std::string EncodeBase64URL(std::span<const uint8_t> data) { return encode(kURL, data); }
Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text) { return decode(kURL, text); }
std::string EncodeBase64Std(std::span<const uint8_t> data) { return encode(kStd, data); }
Result<std::vector<uint8_t>> DecodeBase64Std(std::string_view text) { return decode(kStd, text); }

}  // namespace halvik::base
