// The operations of the service's telemetry: each does nothing without a collector, except
// "report", which goes through the running engine when there is one.
#include "helper/ops.h"

namespace halvik::helper {

base::Error opID(helper& h, Answer& answer, const request&) {
  if (h.logs) answer["id"] = h.logs->InstallID();
  return {};
}

base::Error opResetID(helper& h, Answer& answer, const request&) {
  if (h.logs) answer["id"] = h.logs->ResetID();
  return {};
}

base::Error opInfo(helper& h, Answer&, const request& r) {
  std::lock_guard lock(h.mu);
  h.info = {{"app", r.App}, {"os", r.OS}, {"model", r.Model}, {"net", host::netType(*h.set.host)}};
  if (h.logs) h.logs->SetInfo(h.info);
  return {};
}

base::Error opEvent(helper& h, Answer&, const request& r) {
  if (!h.logs) return {};
  telemetry::Fields fields;
  if (!r.Text.empty()) fields["state"] = r.Text;
  h.logs->Event(r.Kind, fields);
  return {};
}

base::Error opLogging(helper& h, Answer&, const request& r) {
  if (h.logs) h.logs->SetEnabled(r.On);
  return {};
}

base::Error opReport(helper& h, Answer&, const request& r) {
  if (auto engine = h.current()) {
    engine->Report(r.Note);
  } else if (h.logs) {
    h.logs->Event("report", {{"note", r.Note}});
  }
  return {};
}

}  // namespace halvik::helper
