#include "token/decode.h"

#include <string>

#include "token/errors.h"
#include "token/fields.h"

namespace halvik::token {
namespace {

Bytes bytesOf(ByteView v) { return Bytes(v.begin(), v.end()); }
std::string textOf(ByteView v) { return std::string(v.begin(), v.end()); }

base::Result<Endpoint> decodeEndpoint(ByteView body) {
  Endpoint ep;
  base::Error err = fields(body, [&](uint8_t type, ByteView v) -> base::Error {
    switch (type) {
      case endpoint_field::kAddr: ep.Addr = textOf(v); break;
      case endpoint_field::kTransports: ep.Transports = textOf(v); break;
      case endpoint_field::kUDPPort: {
        auto n = uintOf(v);
        if (!n) return n.error();
        // Kept bit for bit; check() reads it back as unsigned.
        ep.UDPPort = static_cast<int64_t>(*n);
        break;
      }
      case endpoint_field::kRealityPub: ep.RealityPub = bytesOf(v); break;
      case endpoint_field::kSNI: ep.SNIs.push_back(textOf(v)); break;
      case endpoint_field::kShortID: ep.ShortID = bytesOf(v); break;
      default: break;
    }
    return {};
  });
  if (err) return err;
  return ep;
}

base::Error checkEndpoint(const Endpoint& ep) {
  if (ep.Addr.empty()) return base::New("token: endpoint without an address");
  if (ep.RealityPub && ep.RealityPub->size() != 32)
    return base::New("token: Reality key must be 32 bytes");
  if (ep.ShortID && ep.ShortID->size() > 8) return base::New("token: short ID is at most 8 bytes");
  if (static_cast<uint64_t>(ep.UDPPort) > 65535) return base::New("token: bad UDP port");
  return {};
}

}  // namespace

base::Result<Token> decode(ByteView body) {
  Token t;
  base::Error err = fields(body, [&](uint8_t type, ByteView v) -> base::Error {
    switch (type) {
      case field::kSerial: {
        auto n = uintOf(v);
        if (!n) return n.error();
        t.Serial = *n;
        break;
      }
      case field::kExpiry: {
        auto n = uintOf(v);
        if (!n) return n.error();
        if (*n > kMaxExpiry) return ErrBadExpiry;
        t.Expiry = Instant(std::chrono::seconds(static_cast<int64_t>(*n)));
        break;
      }
      case field::kServerKey: t.ServerKey = bytesOf(v); break;
      case field::kLogKey: t.LogKey = bytesOf(v); break;
      case field::kEndpoint: {
        auto ep = decodeEndpoint(v);
        if (!ep) return ep.error();
        t.Endpoints.push_back(std::move(*ep));
        break;
      }
      case field::kCert: t.Cert = bytesOf(v); break;
      default: break;
    }
    return {};
  });
  if (err) return err;
  if (base::Error bad = check(t)) return bad;
  return t;
}

base::Error check(const Token& t) {
  if (t.Serial == 0) return base::New("token: serial must be above 0");
  if (t.ServerKey.size() != 32) return base::New("token: server key must be 32 bytes");
  if (t.LogKey && t.LogKey->size() != 32) return base::New("token: log key must be 32 bytes");
  if (t.Endpoints.empty()) return base::New("token: no endpoints");
  for (const Endpoint& ep : t.Endpoints)
    if (base::Error err = checkEndpoint(ep)) return err;
  return {};
}

}  // namespace halvik::token
