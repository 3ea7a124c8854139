#include "transport/reality_server_auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "transport/tls/key_share.h"

namespace halvik::transport {

base::Result<RealityAuthKey> AuthenticateRealityHello(const RealityClientHello& hello, const RealityServerKeys& keys,
                                                      uint32_t unixNow) {
  if (!hello.offersTLS13) return base::New("reality: hello does not offer TLS 1.3");
  if (hello.sessionID.size() != 32) return base::New("reality: hello has no 32-byte session ID");
  if (hello.x25519.empty()) return base::New("reality: hello has no X25519 key share");
  auto shared = tls::X25519(keys.privateKey, hello.x25519);
  if (!shared) return shared.error();
  auto key = DeriveRealityAuthKey(*shared, hello.random);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!key) return key.error();

  std::vector<uint8_t> aad(hello.raw.begin(), hello.raw.end());
  std::memset(aad.data() + kRealitySessionIDOffset, 0, 32);
  auto ticket = OpenRealitySessionID(*key, hello.random, aad, hello.sessionID);
  if (!ticket) return ticket.error();
  // Distance on the 32-bit circle, so that the wrap of the low bits does not matter.
  int64_t diff = static_cast<int32_t>(unixNow - ticket->unixTime);
  if (diff < -keys.maxTimeDiff.count() || diff > keys.maxTimeDiff.count())
    return base::New(fmt::format("reality: client time is {} s off", diff));
  if (std::find(keys.shortIDs.begin(), keys.shortIDs.end(), ticket->shortID) == keys.shortIDs.end())
    return base::New("reality: unknown short ID");
  return *key;
}

size_t RealityReplayFilter::IDHash::operator()(const RealitySessionID& id) const {
  // The IDs are ciphertext: any eight of their bytes are uniform.
  size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

bool RealityReplayFilter::FirstUse(const RealitySessionID& id, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!order_.empty() && now - order_.front().first > keep_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (!seen_.insert(id).second) return false;
  order_.emplace_back(now, id);
  return true;
}

}  // namespace halvik::transport
