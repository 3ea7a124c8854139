// "token" and "access": new connection URIs from pasted credentials. The running engine is not
// touched; the app hands the URI over with "update" or "start".
#include "core/config.h"
#include "core/config_v2.h"
#include "helper/credentials.h"
#include "helper/ops.h"

namespace halvik::helper {

base::Error opToken(helper& h, Answer& answer, const request& r) {
  auto c = core::ParseConfig(r.URI);
  if (!c.ok()) return c.error();
  auto next = importToken(withoutWhiteSpace(r.Token), *c, h.set.operatorKey);
  if (!next.ok()) return next.error();
  answer["uri"] = next->URI();
  return {};
}

base::Error opAccess(helper& h, Answer& answer, const request& r) {
  auto c = core::FromAccessKey(withoutWhiteSpace(r.Key), h.set.operatorKey);
  if (!c.ok()) return c.error();
  answer["uri"] = c->URI();
  return {};
}

}  // namespace halvik::helper
