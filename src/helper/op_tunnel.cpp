// "start", "stop", "status" and "update": the tunnel and its engine's config.
#include "core/config.h"
#include "helper/ops.h"
#include "helper/tunnel.h"
#include "helper/version.h"

namespace halvik::helper {

base::Error opStart(helper& h, Answer&, const request& r) { return start(h, r); }

base::Error opStop(helper& h, Answer&, const request&) {
  stop(h, kStopUser);
  return {};
}

base::Error opStatus(helper& h, Answer& answer, const request&) {
  // Read under mu, so that a bring-up in progress is waited for.
  std::lock_guard lock(h.mu);
  core::Status st;
  st.State = "off";
  if (h.engine) st = h.engine->Status();
  answer.setText("status", base::WriteJSON(st.JSON()));
  answer["v"] = std::string(kVersion);
  answer["kill"] = h.kill;
  return {};
}

base::Error opUpdate(helper& h, Answer&, const request& r) {
  auto c = core::ParseConfig(r.URI);
  if (!c.ok()) return c.error();
  // The engine keeps its config when the new one names other keys or cannot be dialled; that
  // is not the app's error.
  if (auto engine = h.current()) engine->UpdateConfig(*c);
  return {};
}

}  // namespace halvik::helper
