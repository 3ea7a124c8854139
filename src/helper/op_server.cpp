// The operations that ask the operator's server through the running engine. Each answer that
// is JSON is embedded as it came, with white space outside strings removed.
#include <string>

#include "helper/ops.h"
#include "helper/qr_bits.h"
#include "helper/server_answer.h"

namespace halvik::helper {

namespace {

base::Error notConnected() { return base::New("not connected"); }

// Puts the server's answer into member as JSON, or fails with "bad <member> answer".
base::Error embed(Answer& answer, const std::string& member, const std::string& bytes) {
  auto json = embeddableJSON(bytes);
  if (!json) return base::Errorf("bad {} answer", member);
  answer.setText(member, std::move(*json));
  return {};
}

// The text of the object member "link" (any letter case), or empty.
std::string linkOf(const std::string& bytes) {
  std::string link;
  base::JSONFields f("referrals");
  f.String("link", link);
  if (base::DecodeJSON(bytes, f)) return {};
  return link;
}

template <class Ask>
base::Error askAndEmbed(helper& h, Answer& answer, const std::string& member, Ask ask) {
  auto engine = h.current();
  if (!engine) return notConnected();
  base::Result<std::string> got = ask(*engine);
  if (!got.ok()) return got.error();
  return embed(answer, member, *got);
}

}  // namespace

base::Error opPlaces(helper& h, Answer& answer, const request&) {
  return askAndEmbed(h, answer, "places", [](tunnelEngine& e) { return e.Places(); });
}

base::Error opAccount(helper& h, Answer& answer, const request&) {
  return askAndEmbed(h, answer, "account", [](tunnelEngine& e) { return e.Account(); });
}

base::Error opEmergency(helper& h, Answer& answer, const request&) {
  return askAndEmbed(h, answer, "emergency", [](tunnelEngine& e) { return e.Emergency(); });
}

base::Error opClaim(helper& h, Answer& answer, const request& r) {
  return askAndEmbed(h, answer, "claim", [&](tunnelEngine& e) { return e.ClaimReferral(r.ID); });
}

base::Error opReferrals(helper& h, Answer& answer, const request&) {
  auto engine = h.current();
  if (!engine) return notConnected();
  auto got = engine->Referrals();
  if (!got.ok()) return got.error();
  if (base::Error err = embed(answer, "referrals", *got)) return err;
  QRBits qr = qrBits(linkOf(*got));
  if (qr.size > 0) answer["qr"] = base::JSON{{"size", qr.size}, {"bits", std::move(qr.bits)}};
  return {};
}

base::Error opLatest(helper& h, Answer& answer, const request& r) {
  auto engine = h.current();
  if (!engine) return notConnected();
  auto got = engine->LatestVersion(r.App);
  if (!got.ok()) return got.error();
  // An empty or unreadable answer means the server has nothing to say.
  if (auto json = embeddableJSON(*got)) answer.setText("latest", std::move(*json));
  return {};
}

base::Error opSetPlace(helper& h, Answer&, const request& r) {
  if (auto engine = h.current()) engine->SetPlace(r.Place);
  return {};
}

}  // namespace halvik::helper
