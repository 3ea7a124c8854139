// JA4 of a ClientHello, computed from its bytes by FoxIO's rules, for tests.
#pragma once

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transport/tls/bytes.h"
#include "transport/tls/secure_random.h"

namespace halvik::tls::testing {

// Extension bodies are copied, so they stay valid after the message buffer is gone. GREASE values
// are left in, and the caller has to filter them before counting or hashing.
struct HelloFields {
  uint16_t legacyVersion = 0;
  std::vector<uint16_t> ciphers;             // wire order, GREASE included
  std::vector<std::pair<uint16_t, Bytes>> extensions;  // wire order, GREASE included
};

// Splits a handshake-layer ClientHello (from its type byte); false when malformed.
inline bool SplitHello(ByteView msg, HelloFields& out) {
  ByteReader r(msg);
  uint8_t type = 0;
  uint32_t len = 0;
  ByteView random, sid, suites, comp, exts;
  // The declared length must equal what is left, so the input has to be exactly one message. The
  // session id and compression lists have 1-byte length prefixes, the cipher and extension lists
  // 2-byte ones. On false, out may already be partly filled.
  if (!r.u8(type) || type != 1 || !r.u24(len) || len != r.remaining() || !r.u16(out.legacyVersion) ||
      !r.bytes(32, random) || !r.vec(1, sid) || !r.vec(2, suites) || !r.vec(1, comp) || !r.vec(2, exts) || !r.empty())
    return false;
  ByteReader s(suites);
  uint16_t v = 0;
  while (s.u16(v)) out.ciphers.push_back(v);
  ByteReader e(exts);
  while (!e.empty()) {
    uint16_t t = 0;
    ByteView body;
    if (!e.u16(t) || !e.vec(2, body)) return false;
    out.extensions.emplace_back(t, Bytes(body.begin(), body.end()));
  }
  return true;
}

inline std::string Sha12(const std::string& s) {
  // An empty list is written as twelve zeros instead of the hash of an empty string. Otherwise the
  // first 6 digest bytes give the 12 digits.
  if (s.empty()) return "000000000000";
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  std::string hex;
  for (int i = 0; i < 6; i++) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Values become four lowercase digits each, joined by commas: 0x1301 and 0x1302 give "1301,1302".
inline std::string JoinHex(const std::vector<uint16_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += fmt::format("{}{:04x}", i ? "," : "", v[i]);
  return s;
}

// JA4 from GREASE-free inputs.
inline std::string Ja4FromLists(uint16_t version, bool sni, std::vector<uint16_t> ciphers, std::vector<uint16_t> exts,
                                const std::vector<uint16_t>& sigalgs, const std::string& firstAlpn) {
  std::string ver = version == 0x0304 ? "13" : version == 0x0303 ? "12" : version == 0x0302 ? "11" : "00";
  std::string alpn = "00";
  if (!firstAlpn.empty()) {
    auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
    // The first and last characters are used: "h2" stays "h2" and "http/1.1" becomes "h1". If
    // either is not alphanumeric, the ends of the hex form are used, so bytes ab cd give "ad".
    if (alnum(firstAlpn.front()) && alnum(firstAlpn.back())) {
      alpn = {firstAlpn.front(), firstAlpn.back()};
    } else {
      std::string hex;
      for (unsigned char c : firstAlpn) hex += fmt::format("{:02x}", c);
      alpn = {hex.front(), hex.back()};
    }
  }
  // The counts must be taken before the erase below, since server_name and ALPN count here but are
  // not hashed. TLS 1.3 with SNI, 15 ciphers, 16 extensions and h2 gives "t13d1516h2".
  std::string a = fmt::format("t{}{}{:02d}{:02d}{}", ver, sni ? 'd' : 'i', std::min<size_t>(99, ciphers.size()),
                              std::min<size_t>(99, exts.size()), alpn);
  // Sorting makes the hash independent of wire order, so a client that shuffles its extensions
  // keeps one fingerprint.
  std::sort(ciphers.begin(), ciphers.end());
  std::erase_if(exts, [](uint16_t t) { return t == 0x0000 || t == 0x0010; });
  std::sort(exts.begin(), exts.end());
  std::string c = JoinHex(exts);
  // Signature algorithms keep their wire order, unlike the two sorted lists.
  if (!sigalgs.empty()) c += "_" + JoinHex(sigalgs);
  return a + "_" + (ciphers.empty() ? "000000000000" : Sha12(JoinHex(ciphers))) + "_" +
         (exts.empty() ? "000000000000" : Sha12(c));
}

inline std::string Ja4(ByteView helloMessage) {
  HelloFields f;
  if (!SplitHello(helloMessage, f)) return "malformed";
  std::vector<uint16_t> ciphers, exts, sigalgs;
  for (uint16_t c : f.ciphers)
    if (!IsGrease(c)) ciphers.push_back(c);
  // The legacy field counts only when supported_versions is absent; that extension replaces it
  // with its highest non-GREASE entry.
  uint16_t version = f.legacyVersion;
  bool sni = false;
  std::string alpn;
  for (const auto& [type, body] : f.extensions) {
    if (IsGrease(type)) continue;
    exts.push_back(type);
    ByteReader r(body);
    if (type == 0x0000) sni = true;
    if (type == 0x002b) {
      ByteView list;
      r.vec(1, list);
      ByteReader l(list);
      uint16_t v = 0, best = 0;
      while (l.u16(v))
        if (!IsGrease(v)) best = std::max(best, v);
      version = best;
    }
    if (type == 0x000d) {
      ByteView list;
      r.vec(2, list);
      ByteReader l(list);
      uint16_t v = 0;
      while (l.u16(v))
        if (!IsGrease(v)) sigalgs.push_back(v);
    }
    if (type == 0x0010) {
      ByteView list, name;
      r.vec(2, list);
      ByteReader l(list);
      if (l.vec(1, name)) alpn.assign(name.begin(), name.end());
    }
  }
  return Ja4FromLists(version, sni, ciphers, exts, sigalgs, alpn);
}

}  // namespace halvik::tls::testing
