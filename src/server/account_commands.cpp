#include "server/account_commands.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/keys.h"
#include "base/quote.h"

namespace halvik::server {

using base::Error;
using nlohmann::json;

namespace {

// Texts that clients sent may hold anything: invalid UTF-8 is replaced, not thrown on.
void line(std::ostream& out, const json& j) {
  out << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

json usageOf(const subscription& s) {
  return {{"sub", s.name}, {"used_bytes", s.usedBytes}, {"volume_mb", s.volumeMB < 0 ? -1 : s.volumeMB},
          {"left_mb", volumeLeftMB(s)}, {"expires", s.expires}};
}

}  // namespace

Error revokeCommand(const std::map<std::string, std::string>& o, store& db, std::ostream& out) {
  auto it = o.find("client");
  if (it == o.end()) return base::New("revoke: --client is required");
  auto client = base::DecodeKey(it->second);
  if (!client) return base::Errorf("revoke: client key: {}", client.error());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (Error err = db.revoke(*client, now)) return base::Errorf("revoke: {}", err);
  out << "revoked " << base::EncodeBase64URL(*client) << "\n";
  return {};
}

Error devicesCommand(const std::map<std::string, std::string>& o, store& db, std::ostream& out) {
  auto it = o.find("sub");
  if (it == o.end()) return base::New("devices: --sub is required");
  if (!db.findSubscription(it->second)) return base::Errorf("devices: no subscription {}", base::Quote(it->second));
  for (const auto& d : db.devices(it->second))
    line(out, {{"key", base::EncodeBase64URL(d.key)}, {"model", d.model}, {"platform", d.platform},
               {"registered", d.last}, {"seen", d.seen}, {"bytes", d.bytes}});
  return {};
}

Error usageCommand(const std::map<std::string, std::string>& o, store& db, std::ostream& out) {
  auto it = o.find("sub");
  if (it == o.end()) {
    for (const auto& s : db.subscriptions()) line(out, usageOf(s));
    return {};
  }
  auto s = db.findSubscription(it->second);
  if (!s) return base::Errorf("usage: no subscription {}", base::Quote(it->second));
  line(out, usageOf(*s));
  return {};
}

}  // namespace halvik::server
