// The dial list: one dialer with a label per transport and address pair of the config.
#include <algorithm>
#include <memory>
#include <string>

#include "base/quote.h"
#include "base/socket_addr.h"
#include "core/config.h"
#include "core/list.h"
#include "transport/transport.h"

namespace halvik::core {

namespace {

constexpr size_t kMaxDials = 4;

bool offers(const endpoint& ep, std::string_view name) {
  return ep.transports.empty() ||
         std::find(ep.transports.begin(), ep.transports.end(), name) != ep.transports.end();
}

// The endpoint's address with its port replaced by the UDP override, when there is one and the
// address has a port to replace.
std::string udpAddr(const endpoint& ep) {
  if (ep.udpPort == 0) return ep.addr;
  auto hp = base::SplitHostPort(ep.addr);
  if (!hp.ok()) return ep.addr;
  return base::JoinHostPort(hp->host, std::to_string(ep.udpPort));
}

bool isIPv6Host(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp.ok() && hp->host.find(':') != std::string::npos;
}

base::Result<std::shared_ptr<const transport::Dialer>> dialerFor(const Config& c,
                                                                 const endpoint& ep,
                                                                 std::string_view name) {
  if (name == "reality") {
    if (ep.realityPub.size() != 32)
      return base::New("config: reality needs the server's Reality key");
    if (ep.sni.empty()) return base::New("config: reality needs a site name");
    auto d = std::make_shared<transport::Reality>();
    d->Addr = ep.addr;
    d->ServerName = ep.sni;
    d->PublicKey = ep.realityPub;
    d->ShortID = ep.shortID;
    if (!c.FakeSNI.empty())
      d->Fake = std::make_shared<const transport::Fake>(transport::Fake{c.FakeSNI, c.FakeTTL});
    return std::shared_ptr<const transport::Dialer>(std::move(d));
  }
  if (name == "tcp") {
    auto d = std::make_shared<transport::TCP>();
    d->Addr = ep.addr;
    return std::shared_ptr<const transport::Dialer>(std::move(d));
  }
  if (name == "udp") {
    auto d = std::make_shared<transport::UDP>();
    d->Addr = udpAddr(ep);
    return std::shared_ptr<const transport::Dialer>(std::move(d));
  }
  return base::Errorf("config: unknown transport {}", base::Quote(name));
}

}  // namespace

base::Result<std::vector<session::Dial>> Config::dials(std::string_view transports) const {
  Config copy = *this;
  if (!copy.eps) {
    if (base::Error err = copy.endpointsV1()) return err;
  }
  const std::vector<std::string_view> names = splitList(transports);
  std::vector<session::Dial> list;
  for (const endpoint& ep : *copy.eps) {
    for (std::string_view name : names) {
      if (!offers(ep, name)) continue;
      auto dialer = dialerFor(copy, ep, name);
      if (!dialer.ok()) return dialer.error();
      std::string label(name);
      if (isIPv6Host(ep.addr)) label += '6';
      list.push_back(session::Dial{std::move(*dialer), std::move(label)});
    }
  }
  if (list.empty()) return base::Errorf("config: no endpoint offers {}", transports);
  if (list.size() > kMaxDials)
    return base::Errorf("config: {} transport and address pairs, at most {}", list.size(),
                        kMaxDials);
  return list;
}

}  // namespace halvik::core
