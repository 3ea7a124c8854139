#include "transport/tls/client_hello.h"

#include "socket_headers.h"

#include <algorithm>

#include "transport/tls/alert.h"
#include "transport/tls/extensions.h"
#include "transport/tls/secure_random.h"

namespace halvik::tls {

namespace {

// The extensions that take part in the permutation; the cookie's slot is kept even when no
// cookie is sent, so that a retried hello keeps its order.
constexpr uint16_t kPermuted[] = {
    kExtServerName,   kExtEch,          kExtExtendedMasterSecret, kExtRenegotiationInfo,
    kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket,   kExtAlpn,
    kExtStatusRequest, kExtSignatureAlgorithms, kExtSct,          kExtKeyShare,
    kExtPskModes,     kExtSupportedVersions, kExtCompressCertificate, kExtAlps,
    kExtCookie,
};

constexpr uint16_t kCipherSuites[] = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                                      0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
constexpr uint16_t kSignatureSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
constexpr uint16_t kGroups[] = {kGroupHybrid, kGroupX25519, kGroupP256, kGroupP384};

// GREASE ECH payload lengths: 32*k + 16 for k in 4..7.
constexpr uint16_t kEchPayloadLens[] = {144, 176, 208, 240};

base::Result<Bytes> greaseEch() {
  uint8_t configId = 0;
  if (auto err = RandomFill({&configId, 1})) return err;
  auto enc = X25519Share::Generate();
  if (!enc) return enc.error();
  auto pick = RandomBelow(4);
  if (!pick) return pick.error();
  Bytes payload(kEchPayloadLens[*pick]);
  if (auto err = RandomFill(payload)) return err;
  Bytes out;
  ByteWriter w(out);
  w.u8(0);       // outer
  w.u16(0x0001);  // HKDF-SHA256
  w.u16(0x0001);  // AES-128-GCM
  w.u8(configId);
  size_t at = w.open(2);
  w.bytes((*enc)->keyExchange());
  w.close(at, 2);
  at = w.open(2);
  w.bytes(payload);
  w.close(at, 2);
  return out;
}

void writeU16List(ByteWriter& w, int width, std::initializer_list<uint16_t> head,
                  std::span<const uint16_t> rest) {
  size_t at = w.open(width);
  for (uint16_t v : head) w.u16(v);
  for (uint16_t v : rest) w.u16(v);
  w.close(at, width);
}

}  // namespace

std::string SniHostName(std::string_view serverName) {
  std::string name(serverName);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, bare.c_str(), &a4) == 1 || inet_pton(AF_INET6, bare.c_str(), &a6) == 1) return {};
  return name;
}

base::Result<ClientHello> ClientHello::BuildChrome133(std::string_view serverName,
                                                      const HybridShareFactory& hybridFactory) {
  ClientHello h;
  h.chrome_ = true;
  h.serverName_ = SniHostName(serverName);
  if (h.serverName_.size() > 255) return Fail(Alert::InternalError, "server name too long");
  for (char c : h.serverName_)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return Fail(Alert::InternalError, "server name is not a host name");

  if (auto err = RandomFill(h.random_)) return err;
  if (auto err = RandomFill(h.sessionId_)) return err;
  uint8_t seeds[5];
  if (auto err = RandomFill(seeds)) return err;
  h.greaseCipher_ = GreaseFromByte(seeds[0]);
  h.greaseGroup_ = GreaseFromByte(seeds[1]);
  h.greaseExt1_ = GreaseFromByte(seeds[2]);
  h.greaseExt2_ = GreaseFromByte(seeds[3]);
  if (h.greaseExt2_ == h.greaseExt1_) h.greaseExt2_ ^= 0x1010;
  h.greaseVersion_ = GreaseFromByte(seeds[4]);

  // A uniform Fisher-Yates permutation.
  h.order_.assign(std::begin(kPermuted), std::end(kPermuted));
  for (size_t i = h.order_.size() - 1; i > 0; i--) {
    auto j = RandomBelow(static_cast<uint32_t>(i + 1));
    if (!j) return j.error();
    std::swap(h.order_[i], h.order_[*j]);
  }

  auto ech = greaseEch();
  if (!ech) return ech.error();
  h.ech_ = std::move(*ech);

  if (!hybridFactory) return Fail(Alert::InternalError, "no source for the hybrid key share");
  auto hybrid = hybridFactory();
  if (!hybrid) return hybrid.error();
  auto x25519 = X25519Share::Generate();
  if (!x25519) return x25519.error();
  h.shares_.push_back(std::move(*hybrid));
  h.shares_.push_back(std::move(*x25519));

  h.offer_.suites = {0x1301, 0x1302, 0x1303};
  for (uint16_t t : h.order_)
    if (t != kExtCookie && !(t == kExtServerName && h.serverName_.empty())) h.offer_.extensions.push_back(t);
  h.offer_.groups.assign(std::begin(kGroups), std::end(kGroups));
  h.offer_.signatureSchemes.assign(std::begin(kSignatureSchemes), std::end(kSignatureSchemes));
  h.offer_.alpn = {"h2", "http/1.1"};
  h.encode();
  return h;
}

base::Result<ClientHello> ClientHello::FromParts(Bytes raw,
                                                 std::vector<std::unique_ptr<ClientKeyShare>> shares,
                                                 HelloOffer offer) {
  ByteReader r(raw);
  uint8_t type = 0;
  uint32_t len = 0;
  uint16_t version = 0;
  ByteView random, sid;
  if (!r.u8(type) || type != 1 || !r.u24(len) || len != r.remaining() || !r.u16(version) ||
      !r.bytes(kRandomLen, random) || !r.vec(1, sid) || sid.size() > kSessionIdLen)
    return Fail(Alert::InternalError, "malformed ClientHello");
  ClientHello h;
  std::copy(random.begin(), random.end(), h.random_.begin());
  // An empty session ID stays empty; sessionId() then has length zero.
  std::copy(sid.begin(), sid.end(), h.sessionId_.begin());
  h.raw_ = std::move(raw);
  h.shares_ = std::move(shares);
  h.offer_ = std::move(offer);
  h.sessionIdLen_ = sid.size();
  return h;
}

base::Error ClientHello::SetSessionID(ByteView id) {
  if (id.size() != kSessionIdLen || sessionId().size() != kSessionIdLen)
    return Fail(Alert::InternalError, "session ID must be 32 bytes");
  std::copy(id.begin(), id.end(), sessionId_.begin());
  std::copy(id.begin(), id.end(), raw_.begin() + kSessionIdOffset);
  return {};
}

const X25519Share* ClientHello::x25519() const {
  for (const auto& s : shares_)
    if (s->group() == kGroupX25519) return static_cast<const X25519Share*>(s.get());
  return nullptr;
}

const ClientKeyShare* ClientHello::shareFor(uint16_t group) const {
  for (const auto& s : shares_)
    if (s->group() == group) return s.get();
  return nullptr;
}

base::Error ClientHello::Retry(uint16_t group, ByteView cookie) {
  if (!chrome_ || retried_) return Fail(Alert::InternalError, "this hello cannot be retried");
  if (group != 0) {
    auto share = GenerateEcShare(group);
    if (!share) return share.error();
    shares_.clear();
    shares_.push_back(std::move(*share));
    greaseShare_ = false;
  }
  cookie_.assign(cookie.begin(), cookie.end());
  retried_ = true;
  encode();
  return {};
}

void ClientHello::writeExtension(ByteWriter& w, uint16_t type) const {
  if (type == kExtServerName && serverName_.empty()) return;
  if (type == kExtCookie && cookie_.empty()) return;
  w.u16(type);
  size_t at = w.open(2);
  switch (type) {
    case kExtServerName: {
      size_t list = w.open(2);
      w.u8(0);  // host_name
      size_t name = w.open(2);
      w.bytes({reinterpret_cast<const uint8_t*>(serverName_.data()), serverName_.size()});
      w.close(name, 2);
      w.close(list, 2);
      break;
    }
    case kExtEch: w.bytes(ech_); break;
    case kExtRenegotiationInfo: w.u8(0); break;
    case kExtSupportedGroups: writeU16List(w, 2, {greaseGroup_}, kGroups); break;
    case kExtEcPointFormats: w.u8(1); w.u8(0); break;
    case kExtAlpn: {
      size_t list = w.open(2);
      for (const auto& p : offer_.alpn) {
        w.u8(static_cast<uint8_t>(p.size()));
        w.bytes({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
      }
      w.close(list, 2);
      break;
    }
    case kExtStatusRequest: w.u8(1); w.u16(0); w.u16(0); break;
    case kExtSignatureAlgorithms: writeU16List(w, 2, {}, kSignatureSchemes); break;
    case kExtKeyShare: {
      size_t list = w.open(2);
      if (greaseShare_) {
        w.u16(greaseGroup_);
        w.u16(1);
        w.u8(0);
      }
      for (const auto& s : shares_) {
        w.u16(s->group());
        size_t ke = w.open(2);
        w.bytes(s->keyExchange());
        w.close(ke, 2);
      }
      w.close(list, 2);
      break;
    }
    case kExtPskModes: w.u8(1); w.u8(1); break;
    case kExtSupportedVersions: {
      size_t list = w.open(1);
      w.u16(greaseVersion_);
      w.u16(0x0304);
      w.u16(0x0303);
      w.close(list, 1);
      break;
    }
    case kExtCompressCertificate: w.u8(2); w.u16(0x0002); break;
    case kExtAlps: {
      size_t list = w.open(2);
      w.u8(2);
      w.u8('h');
      w.u8('2');
      w.close(list, 2);
      break;
    }
    case kExtCookie: {
      size_t c = w.open(2);
      w.bytes(cookie_);
      w.close(c, 2);
      break;
    }
    default: break;  // extended_master_secret, session_ticket, SCT: empty bodies
  }
  w.close(at, 2);
}

void ClientHello::encode() {
  raw_.clear();
  ByteWriter w(raw_);
  w.u8(1);
  size_t msg = w.open(3);
  w.u16(0x0303);
  w.bytes(random_);
  w.u8(kSessionIdLen);
  w.bytes(sessionId_);
  writeU16List(w, 2, {greaseCipher_}, kCipherSuites);
  w.u8(1);
  w.u8(0);
  size_t exts = w.open(2);
  w.u16(greaseExt1_);
  w.u16(0);
  for (uint16_t t : order_) writeExtension(w, t);
  w.u16(greaseExt2_);
  w.u16(1);
  w.u8(0);
  w.close(exts, 2);
  w.close(msg, 3);
}

}  // namespace halvik::tls
