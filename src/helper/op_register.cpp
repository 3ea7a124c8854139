// "register": registers this device with the account through the running engine and hands
// the engine the config completed with the token the server issued.
#include "core/config.h"
#include "helper/credentials.h"
#include "helper/ops.h"

namespace halvik::helper {

base::Error opRegister(helper& h, Answer& answer, const request& r) {
  auto c = core::ParseConfig(r.URI);
  if (!c.ok()) return c.error();
  auto engine = h.current();
  if (!engine) return base::New("not connected");
  if (r.Replace.empty() && !engine->WantsRegister(*c)) return {};

  auto tok = engine->RegisterReplacing(r.Replace, *c);
  if (!tok.ok()) {
    // The app shows the devices to choose one to replace, beside the error.
    if (auto* full = base::As<core::DevicesFull>(tok.error())) {
      base::OrderedJSON devices = base::OrderedJSON::array();
      for (const core::Device& d : full->Devices)
        devices.push_back(
            {{"key", d.Key}, {"model", d.Model}, {"platform", d.Platform}, {"last", d.Last}});
      answer.setText("devices", base::WriteJSON(devices));
    }
    return tok.error();
  }
  auto next = importToken(*tok, *c, h.set.operatorKey);
  if (!next.ok()) return next.error();
  engine->UpdateConfig(*next);
  answer["uri"] = next->URI();
  return {};
}

}  // namespace halvik::helper
