// The exit place: the place exchange at the start of every session, which also tells whether
// the exit can carry IPv6, and choosing another place.
#include "core/engine.h"
#include "core/named.h"
#include "core/place_answer.h"

namespace halvik::core {

std::string Engine::sendPlace(const std::shared_ptr<halvik::session::Session>& s) {
  std::string place;
  {
    std::lock_guard lk(mu);
    place = o.Place;
  }
  noV6.store(false);
  if (place.empty()) return place;
  auto st = s->OpenStream(std::string(kPlaceService));
  if (!st) return place;
  auto answer = exchangeNamed(*st, place, withTimeout(kPlaceRule, o.Timing.PlaceTimeout));
  if (!answer) return place;
  if (auto p = readPlaceAnswer(*answer); p.ok()) noV6.store(p->lacksIPv6());
  return place;
}

void Engine::SetPlace(const std::string& place) {
  std::shared_ptr<halvik::session::Session> s;
  {
    std::lock_guard lk(mu);
    if (place == o.Place) return;
    o.Place = place;
    s = cur;
  }
  if (s) s->Close();
}

}  // namespace halvik::core
