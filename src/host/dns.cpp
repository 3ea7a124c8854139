#include "host/dns.h"

#include "base/log.h"

namespace halvik::host {

using platform::Family;

std::vector<base::IPAddr> parseNameServer(std::string_view text) {
  std::vector<base::IPAddr> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", ", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i)
      if (auto a = base::IPAddr::Parse(text.substr(i, end - i))) out.push_back(*a);
    i = end + 1;
  }
  return out;
}

std::vector<base::IPAddr> staticDNS(platform::Host& host, platform::Luid luid, Family family) {
  auto text = host.nameServer(luid, family);
  if (!text) return {};
  return parseNameServer(*text);
}

void flushDNS(platform::Host& host) { host.flushDNS(); }

void savedDNS::restore(platform::Host& host, platform::Luid luid) const {
  for (Family f : platform::kFamilies) {
    base::Error err = host.setDNS(luid, f, of(f), platform::SearchList::Keep);
    if (!err) continue;
    if (!base::Is(err, platform::ErrNotFound)) {
      base::Logf("restore dns: {}", err);
      continue;
    }
    // The interface is gone (an unplugged adapter). Its stored settings outlive it and come
    // back with it, so the saved servers go there.
    if (key.empty()) continue;
    if (base::Error werr = host.writeStoredDNS(key, f, of(f))) base::Logf("restore dns: {}", werr);
  }
  flushDNS(host);
}

}  // namespace halvik::host
