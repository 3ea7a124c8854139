// The named services with any service name and body, against an in-memory store holding one
// subscription: registration bodies, claims and places are outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/named.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvik::server;
  static ServerConfig cfg = [] {
    ServerConfig c;
    std::array<uint8_t, 32> priv{};
    priv.fill(1);
    c.key = *halvik::crypto::KeyPairFromPrivate(priv);
    c.operatorKey = *halvik::token::NewSigningKey();
    c.places = {"de", "nl"};
    c.emergency = "e";
    halvik::token::Endpoint ep;
    ep.Addr = "203.0.113.5:443";
    ep.Transports = "udp";
    c.endpoints = {ep};
    return c;
  }();
  // The store outlives a single run: whatever one input's request leaves in it is there for the
  // next. It must be built before services, which is given both it and cfg.
  static auto db = [] {
    auto s = std::move(*store::Open(""));
    (void)s->addSubscription({"s", std::vector<uint8_t>(16, 0), int64_t{1} << 40, -1, false, false});
    return s;
  }();
  static namedServices services(cfg, *db);
  if (size < 1) return 0;
  static const char* const names[] = {"register", "place", "claim", "account", "emergency", "referrals", "version"};
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  clientState client;
  // The first byte does three jobs: 9 sets the key's first byte to 9, marks the client listed
  // because it is odd, and picks "claim", as 9 % 7 is 2. A one-byte input therefore sends an empty
  // body.
  client.key[0] = data[0];
  client.listed = data[0] & 1;
  auto r = services.answer(names[data[0] % 7], body, client, 1'800'000'000);
  if (r.isReset && !r.body.empty()) __builtin_trap();
  return 0;
}
