// The X25519MLKEM768 share as a ClientKeyShare, on top of HybridClientShare.
#include "base/error.h"
#include "transport/tls/alert.h"
#include "transport/tls/hybrid_share.h"
#include "transport/tls/key_share.h"

namespace halvik::tls {

namespace {

class HybridKeyShare : public ClientKeyShare {
 public:
  explicit HybridKeyShare(HybridClientShare share) : share_(std::move(share)) {}
  uint16_t group() const override { return kGroupHybrid; }
  ByteView keyExchange() const override { return share_.KeyExchange(); }
  base::Result<Bytes> Finish(ByteView serverKeyExchange) const override {
    auto secret = share_.Finish(serverKeyExchange);
    if (!secret) {
      Alert a = base::Is(secret.error(), ErrInvalidKeyShare) ? Alert::IllegalParameter
                                                             : Alert::InternalError;
      return Fail(a, "hybrid key share", secret.error());
    }
    return Bytes(secret->data(), secret->data() + secret->size());
  }

 private:
  HybridClientShare share_;
};

}  // namespace

HybridShareFactory DefaultHybridShareFactory() {
  return []() -> base::Result<std::unique_ptr<ClientKeyShare>> {
    auto share = HybridClientShare::Generate();
    if (!share) return Fail(Alert::InternalError, "hybrid key generation", share.error());
    return std::unique_ptr<ClientKeyShare>(new HybridKeyShare(std::move(*share)));
  };
}

}  // namespace halvik::tls
