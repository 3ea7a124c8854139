#include "core/config.h"
#include "helper/ops.h"

namespace halvik::helper {

base::Error opParse(helper&, Answer& answer, const request& r) {
  auto c = core::ParseConfig(r.URI);
  if (!c.ok()) return c.error();
  answer["config"] = base::JSON{
      {"name", c->Name},
      {"server", c->Server},
      {"transports", c->Transports},
      {"access", c->Access},
  };
  return {};
}

}  // namespace halvik::helper
