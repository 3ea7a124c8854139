// The packet bridge on the engine's streams: which destinations leave the machine directly, and
// the stream opener it is given.
#include "core/session_stream.h"
#include "core/engine.h"
#include "session/errors.h"
#include "split/iran.h"
#include "tun/stack.h"

namespace halvik::core {

namespace {

// Ports that always bypass the tunnel, whatever the address.
constexpr uint16_t kDirectPortLow = 5228;
constexpr uint16_t kDirectPortHigh = 5230;

}  // namespace

bool directRoute(bool iranDirect, const base::IPAddr& addr, uint16_t port) {
  if (port >= kDirectPortLow && port <= kDirectPortHigh) return true;
  return iranDirect && split::Contains(addr);
}

base::Error Engine::ServeTUN(std::shared_ptr<halvik::tun::Device> dev, int mtu) {
  halvik::tun::Config c;
  c.MTU = mtu;
  std::weak_ptr<Engine> weak = weak_from_this();
  c.Dial = [weak](const std::string& dest) -> base::Result<halvik::tun::StreamPtr> {
    auto self = weak.lock();
    if (!self) return halvik::session::errSessionClosed;
    auto st = self->Dial(dest);
    if (!st) return st.error();
    return halvik::tun::StreamPtr(std::make_shared<sessionStream>(std::move(*st)));
  };
  const bool iran = o.IranDirect;
  c.Direct = [iran](const base::IPAddr& addr, uint16_t port) { return directRoute(iran, addr, port); };
  if (o.DialDirect)
    c.DialDirect = o.DialDirect;
  else
    c.DialDirect = [](std::string_view network, std::string_view address) {
      return transport::DialDirect(network, address);
    };
  c.NoIPv6 = [weak] {
    auto self = weak.lock();
    return self && self->noV6.load();
  };
  c.Logf = o.Logf;
  auto stack = halvik::tun::Start(std::move(dev), std::move(c));
  if (!stack) return stack.error();
  std::lock_guard lk(mu);
  tun = std::move(*stack);
  return {};
}

}  // namespace halvik::core
