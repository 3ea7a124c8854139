#include "session/dial_key.h"

#include <fmt/format.h>

#include <typeinfo>

#include "base/json.h"

namespace halvik::session {

namespace {

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The settings of the known transports, with their field names.
std::string settings(const transport::Dialer& d) {
  base::OrderedJSON j;
  if (auto* t = dynamic_cast<const transport::TCP*>(&d)) {
    j = {{"Addr", t->Addr}, {"Local", t->Local}};
  } else if (auto* u = dynamic_cast<const transport::UDP*>(&d)) {
    j = {{"Addr", u->Addr}, {"Local", u->Local}, {"Race", u->Race}};
  } else if (auto* r = dynamic_cast<const transport::Reality*>(&d)) {
    j = {{"Addr", r->Addr}, {"ServerName", r->ServerName}, {"PublicKey", hex(r->PublicKey)},
         {"ShortID", hex(r->ShortID)}, {"Local", r->Local}};
    if (r->Fake) j["Fake"] = {{"SNI", r->Fake->SNI}, {"TTL", r->Fake->TTL}};
  } else {
    return fmt::format("{}", static_cast<const void*>(&d));
  }
  return j.dump();
}

}  // namespace

std::string dialKey(const transport::Dialer& dialer, const std::string& label) {
  return label + " " + typeid(dialer).name() + " " + settings(dialer);
}

}  // namespace halvik::session
