#include "helper/ops.h"

#include <string_view>
#include <utility>

#include "base/quote.h"

namespace halvik::helper {

namespace {

using Op = base::Error (*)(helper&, Answer&, const request&);

base::Error notImplemented(helper&, Answer&, const request& r) { return notImplementedYet(r.Op); }

constexpr std::pair<std::string_view, Op> kOps[] = {
    {"parse", opParse},
    {"start", notImplemented},
    {"stop", notImplemented},
    {"status", notImplemented},
    {"update", notImplemented},
    {"token", opToken},
    {"access", opAccess},
    {"register", notImplemented},
    {"referrals", notImplemented},
    {"claim", notImplemented},
    {"places", notImplemented},
    {"set_place", notImplemented},
    {"account", notImplemented},
    {"latest", notImplemented},
    {"emergency", notImplemented},
    {"id", notImplemented},
    {"reset_id", notImplemented},
    {"info", notImplemented},
    {"event", notImplemented},
    {"logging", notImplemented},
    {"report", notImplemented},
};

}  // namespace

base::Error notImplementedYet(std::string_view what) {
  return base::Errorf("{}: not implemented yet", what);
}

base::Error doOp(helper& h, Answer& answer, const request& r) {
  for (const auto& [name, op] : kOps)
    if (name == r.Op) return op(h, answer, r);
  return base::Errorf("unknown op {}", base::Quote(r.Op));
}

}  // namespace halvik::helper
