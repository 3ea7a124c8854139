#include "transport/reality_server_hello.h"

#include "transport/tls/bytes.h"
#include "transport/tls/extensions.h"
#include "transport/tls/key_share.h"

namespace halvik::transport {
namespace {

constexpr size_t kRecordHeader = 5;
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kTLS13 = 0x0304;
constexpr size_t kMaxRecordBody = 16384;

base::Error malformed(const char* what) { return base::New(fmt::format("reality: malformed ClientHello: {}", what)); }

base::Error parseServerName(tls::ByteView body, RealityClientHello& h) {
  tls::ByteReader r(body);
  tls::ByteView list;
  if (!r.vec(2, list) || !r.empty()) return malformed("server_name");
  tls::ByteReader names(list);
  while (names.remaining() > 0) {
    uint8_t type = 0;
    tls::ByteView name;
    if (!names.u8(type) || !names.vec(2, name)) return malformed("server_name entry");
    if (type == 0 && h.serverName.empty()) h.serverName.assign(name.begin(), name.end());
  }
  return {};
}

base::Error parseVersions(tls::ByteView body, RealityClientHello& h) {
  tls::ByteReader r(body);
  tls::ByteView list;
  if (!r.vec(1, list) || !r.empty() || list.size() % 2) return malformed("supported_versions");
  tls::ByteReader v(list);
  uint16_t version = 0;
  while (v.remaining() > 0 && v.u16(version))
    if (version == kTLS13) h.offersTLS13 = true;
  return {};
}

base::Error parseKeyShares(tls::ByteView body, RealityClientHello& h) {
  tls::ByteReader r(body);
  tls::ByteView list;
  if (!r.vec(2, list) || !r.empty()) return malformed("key_share");
  tls::ByteReader shares(list);
  while (shares.remaining() > 0) {
    uint16_t group = 0;
    tls::ByteView key;
    if (!shares.u16(group) || !shares.vec(2, key)) return malformed("key_share entry");
    if (group == tls::kGroupX25519 && h.x25519.empty()) {
      if (key.size() != 32) return malformed("X25519 share length");
      h.x25519 = key;
    }
  }
  return {};
}

}  // namespace

RealityHelloScan ScanRealityHello(std::span<const uint8_t> received) {
  RealityHelloScan scan;
  size_t pos = 0;
  size_t messageLen = 0;  // known once the 4-byte handshake header is in
  // Each scan starts over, so the record count bounds the work a connection can cause.
  for (size_t records = 0;; records++) {
    if (scan.message.size() >= 4) {
      messageLen = 4 + (size_t(scan.message[1]) << 16 | size_t(scan.message[2]) << 8 | scan.message[3]);
      if (scan.message[0] != kClientHello || messageLen > kRealityMaxHello) break;
      if (scan.message.size() >= messageLen) {
        // A record that carries more than the hello is not what a client sends first.
        if (scan.message.size() != messageLen) break;
        scan.state = RealityHelloScan::kComplete;
        return scan;
      }
    }
    if (records == kRealityMaxHelloRecords) break;
    if (received.size() - pos < kRecordHeader) {
      scan.need = pos + kRecordHeader;
      scan.message.clear();
      return scan;
    }
    const uint8_t* h = received.data() + pos;
    size_t len = size_t(h[3]) << 8 | h[4];
    if (h[0] != kHandshakeRecord || h[1] != 3 || len == 0 || len > kMaxRecordBody) break;
    if (received.size() - pos - kRecordHeader < len) {
      scan.need = pos + kRecordHeader + len;
      scan.message.clear();
      return scan;
    }
    scan.message.insert(scan.message.end(), h + kRecordHeader, h + kRecordHeader + len);
    pos += kRecordHeader + len;
  }
  scan.state = RealityHelloScan::kNotHello;
  scan.message.clear();
  return scan;
}

base::Result<RealityClientHello> ParseRealityClientHello(std::span<const uint8_t> raw) {
  RealityClientHello h;
  h.raw = raw;
  tls::ByteReader r(raw);
  uint8_t type = 0;
  tls::ByteView body;
  if (!r.u8(type) || type != kClientHello || !r.vec(3, body) || !r.empty()) return malformed("handshake header");
  tls::ByteReader b(body);
  uint16_t legacyVersion = 0;
  tls::ByteView suites, compression, extensions;
  if (!b.u16(legacyVersion) || !b.bytes(32, h.random) || !b.vec(1, h.sessionID) || !b.vec(2, suites) ||
      !b.vec(1, compression) || !b.vec(2, extensions) || !b.empty())
    return malformed("body");
  if (h.sessionID.size() > 32) return malformed("session ID length");
  if (suites.empty() || suites.size() % 2) return malformed("cipher suites");
  for (size_t i = 0; i < suites.size(); i += 2) h.suites.push_back(uint16_t(suites[i] << 8 | suites[i + 1]));

  tls::ByteReader e(extensions);
  while (e.remaining() > 0) {
    uint16_t extType = 0;
    tls::ByteView ext;
    if (!e.u16(extType) || !e.vec(2, ext)) return malformed("extension");
    base::Error err;
    if (extType == tls::kExtServerName) err = parseServerName(ext, h);
    else if (extType == tls::kExtSupportedVersions) err = parseVersions(ext, h);
    else if (extType == tls::kExtKeyShare) err = parseKeyShares(ext, h);
    if (err) return err;
  }
  return h;
}

}  // namespace halvik::transport
