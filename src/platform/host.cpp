#include "platform/host.h"

#include <charconv>

namespace halvik::platform {

const base::Error ErrNotFound = base::New("element not found");
const base::Error ErrExists = base::New("object already exists");

std::string Gateway::String() const {
  std::string s = addr.String();
  if (zone != 0) {
    s += '%';
    s += std::to_string(zone);
  }
  return s;
}

std::optional<Gateway> Gateway::Parse(std::string_view text) {
  Gateway gw;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    std::string_view z = text.substr(pct + 1);
    auto [end, ec] = std::from_chars(z.data(), z.data() + z.size(), gw.zone);
    if (z.empty() || ec != std::errc() || end != z.data() + z.size()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto addr = base::IPAddr::Parse(text);
  if (!addr || (pct != std::string_view::npos && !addr->is6())) return std::nullopt;
  gw.addr = *addr;
  return gw;
}

}  // namespace halvik::platform
