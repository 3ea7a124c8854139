#include "helper/ops.h"

#include <string_view>
#include <utility>

#include "base/quote.h"

namespace halvik::helper {

namespace {

using Op = base::Error (*)(helper&, Answer&, const request&);

constexpr std::pair<std::string_view, Op> kOps[] = {
    {"parse", opParse},
    {"start", opStart},
    {"stop", opStop},
    {"status", opStatus},
    {"update", opUpdate},
    {"token", opToken},
    {"access", opAccess},
    {"register", opRegister},
    {"referrals", opReferrals},
    {"claim", opClaim},
    {"places", opPlaces},
    {"set_place", opSetPlace},
    {"account", opAccount},
    {"latest", opLatest},
    {"emergency", opEmergency},
    {"id", opID},
    {"reset_id", opResetID},
    {"info", opInfo},
    {"event", opEvent},
    {"logging", opLogging},
    {"report", opReport},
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
