/*
 * Makes, follows and undoes the host changes of one tunnel. up configures the adapter and ends
 * with a first refresh; the watchdog then calls refresh repeatedly, which finds the real default
 * route, moves the direct routes onto it and takes over the DNS of interfaces not seen before.
 * Changes that outlive the adapter are written to the state file before they are made, so a crash
 * can be undone later. down reverses them and sets finished_, after which refresh does nothing.
 * protect runs apart from this and shares only bindIndex.
 */
#include "host/net_state.h"

#include "base/log.h"
#include "host/state_file.h"
#include "split/iran.h"

namespace halvik::host {

using platform::Gateway;
using platform::slotOf;

std::atomic<uint32_t> bindIndex{0};

namespace {

// Both helpers dereference the parse result unchecked, so they are only for constants known to
// parse.
base::IPAddr addr(std::string_view text) { return *base::IPAddr::Parse(text); }
base::IPPrefix prefix(std::string_view text) { return *base::IPPrefix::Parse(text); }

}  // namespace

void direct::del(platform::Host& host) {
  for (const base::IPPrefix& p : added) {
    base::Error err = host.deleteRoute(via.luid, p, via.gateway);
    if (err && !base::Is(err, platform::ErrNotFound))
      base::Logf("delete direct route {}: {}", p.String(), err);
  }
  added.clear();
}

// The tunnel's own routes are /1 halves and fail the length test, so they are not taken for a
// default route. Costs add up: route metric 0 on an interface of metric 25 gives 25 and beats 5 +
// 35 = 40; a later route that also costs 25 does not replace the first.
std::optional<defRoute> realDefault(platform::Host& host, Family family, Luid excluded) {
  auto table = host.routes(family);
  if (!table) return std::nullopt;
  std::optional<defRoute> best;
  uint32_t bestCost = UINT32_MAX;
  for (const platform::Route& r : *table) {
    if (r.dest.len() != 0 || r.luid == excluded) continue;
    auto iface = host.ipInterface(r.luid, family);
    if (!iface || !iface->connected) continue;
    uint32_t cost = r.metric + iface->metric;
    if (cost < bestCost) {
      bestCost = cost;
      best = defRoute{r.luid, r.index, r.gateway};
    }
  }
  return best;
}

void addDirect(platform::Host& host, Family family, direct& set) {
  int failed = 0;
  for (const base::IPPrefix& p : split::Iran(family == Family::V6)) {
    base::Error err = host.addRoute(set.via.luid, p, set.via.gateway, 0);
    if (!err) {
      // Only routes created here are listed, so del leaves alone those that were there already.
      set.added.push_back(p);
    } else if (!base::Is(err, platform::ErrExists)) {
      // Logs the first failure only: three failures give one line here and "3 failed" in the
      // summary.
      if (failed++ == 0)
        base::Logf("direct route {} via {}: {}", p.String(), set.via.gateway.String(), err);
    }
  }
  base::Logf("direct: {} Iranian routes via interface {} ({} failed)", set.added.size(),
             set.via.index, failed);
}

netState::netState(std::shared_ptr<platform::Host> host, std::string statePath, Luid tun,
                   bool iranDirect)
    : host_(std::move(host)), statePath_(std::move(statePath)), tun_(tun), iranDirect_(iranDirect) {}

bool netState::refresh() {
  std::lock_guard lock(mu_);
  // A refresh that lost the race with down must not put anything back.
  if (finished_) return false;
  bool changed = false;
  uint32_t index = 0;
  for (Family f : platform::kFamilies) {
    const int s = slotOf(f);
    std::optional<defRoute> route = realDefault(*host_, f, tun_);
    // A missing route becomes the zero value, so losing the default route also counts as a change.
    // The first call has nothing to compare with and reports none.
    defRoute now = route.value_or(defRoute{});
    if (last_[s] && *last_[s] != now) changed = true;
    last_[s] = now;
    // The first family with a route decides: with IPv4 on interface 12 and IPv6 on 7, sockets are
    // bound to 12.
    if (index == 0 && route) index = route->index;
    if (!iranDirect_) continue;
    if (direct_[s] && route && direct_[s]->via == *route) continue;
    // The old routes go even when no new default exists, since they lead through a gateway that is
    // no longer in use.
    if (direct_[s]) {
      direct_[s]->del(*host_);
      direct_[s].reset();
    }
    if (!route) continue;
    // Recorded in the state file before its first route, so that a crash while adding the
    // list still leaves it to be undone.
    direct_[s] = direct{*route, {}, true};
    save();
    addDirect(*host_, f, *direct_[s]);
    direct_[s]->filling = false;
  }
  bindIndex.store(index);
  replaceDNS();
  // Written again now that filling is false, so a set that created no route drops out of the file.
  save();
  return changed;
}

void netState::replaceDNS() {
  auto list = host_->adapters();
  if (!list) {
    base::Logf("dns: {}", list.error());
    return;
  }
  const std::vector<base::IPAddr> v4{addr(kTunDNS4)}, v6{addr(kTunDNS6)};
  for (const platform::Adapter& a : *list) {
    if (a.luid == tun_ || a.type == platform::kIfTypeLoopback || !a.up) continue;
    // An interface is saved once only. Reading it again would find the tunnel's servers and store
    // them as if they were the original ones.
    bool known = false;
    for (const auto& [luid, saved] : dns_) known = known || luid == a.luid;
    if (known) continue;
    savedDNS saved;
    saved.v4 = staticDNS(*host_, a.luid, Family::V4);
    saved.v6 = staticDNS(*host_, a.luid, Family::V6);
    saved.key = host_->settingsKey(a.luid);
    dns_.emplace_back(a.luid, std::move(saved));
    // On file before the change, so that a crash right after it is undone at the next start.
    save();
    base::Error e4 = host_->setDNS(a.luid, Family::V4, v4, platform::SearchList::Keep);
    base::Error e6 = host_->setDNS(a.luid, Family::V6, v6, platform::SearchList::Keep);
    if (e4 || e6) base::Logf("dns on interface {}: {} / {}", a.index, e4, e6);
  }
  flushDNS(*host_);
}

// filling lets a set with no routes yet into the record. The prefixes and the settings key are not
// written; cleanupLeftovers gets both anew.
void netState::save() {
  leftovers rec;
  for (Family f : platform::kFamilies) {
    const auto& set = direct_[slotOf(f)];
    if (set && (set->filling || !set->added.empty()))
      rec.direct.push_back({set->via.luid, set->via.gateway, f == Family::V6});
  }
  for (const auto& [luid, saved] : dns_) rec.dns.push_back({luid, saved.v4, saved.v6});
  if (base::Error err = writeStateFile(statePath_, rec)) base::Logf("state: {}", err);
}

void netState::down() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  // Set under the same lock that refresh holds, so a refresh runs either wholly before the undoing
  // or not at all.
  finished_ = true;
  bindIndex.store(0);
  for (auto& set : direct_) {
    if (!set) continue;
    set->del(*host_);
    set.reset();
  }
  for (const auto& [luid, saved] : dns_) saved.restore(*host_, luid);
  dns_.clear();
  // Both lists are empty by now, which makes writeStateFile remove the file.
  save();
}

// Copies under the lock, so a caller waits while a refresh or down is running.
netState::View netState::view() const {
  std::lock_guard lock(mu_);
  View v;
  for (Family f : platform::kFamilies)
    if (direct_[slotOf(f)]) v.sets.emplace_back(f, *direct_[slotOf(f)]);
  v.dns = dns_;
  v.finished = finished_;
  return v;
}

UpResult up(std::shared_ptr<platform::Host> host, std::string statePath, std::string_view name,
            bool iranDirect) {
  auto adapter = host->adapterByName(name);
  if (!adapter) return {nullptr, adapter.error()};
  const Luid luid = adapter->luid;
  // Created before the first change, so the error returns below can hand it back for down.
  auto net = std::make_shared<netState>(host, std::move(statePath), luid, iranDirect);

  for (Family f : platform::kFamilies) {
    if (auto entry = host->ipInterface(luid, f); !entry) return {net, entry.error()};
    if (base::Error err = host->tuneTunnel(luid, f))
      return {net, base::Errorf("adapter {}: {}", static_cast<int>(f), err)};
  }
  if (base::Error err = host->setAddresses(luid, {prefix(kTunAddr4), prefix(kTunAddr6)}))
    return {net, base::Errorf("addresses: {}", err)};
  for (std::string_view r : kTunRoutes) {
    base::IPPrefix dest = prefix(r);
    // The unspecified address as gateway means the destination is reached directly on the adapter.
    Gateway onLink{dest.addr().is4() ? addr("0.0.0.0") : addr("::"), 0};
    if (base::Error err = host->addRoute(luid, dest, onLink, 0))
      return {net, base::Errorf("routes: {}", err)};
  }
  // The tunnel's resolvers with an empty search list; failures change nothing for the tunnel.
  (void)host->setDNS(luid, Family::V4, {addr(kTunDNS4)}, platform::SearchList::Clear);
  (void)host->setDNS(luid, Family::V6, {addr(kTunDNS6)}, platform::SearchList::Clear);
  (void)net->refresh();
  return {net, {}};
}

void down(const std::shared_ptr<netState>& net) {
  if (net) net->down();
}

base::Error protect(platform::Host& host, uintptr_t socket) {
  uint32_t index = bindIndex.load();
  for (Family f : platform::kFamilies) {
    if (index != 0) break;
    if (auto r = realDefault(host, f, 0)) index = r->index;
  }
  // Failing is deliberate: an unbound socket would follow the /1 routes into the tunnel.
  if (index == 0) return base::New("no default route");
  if (base::Error err = host.bindSocket(socket, index))
    return base::Errorf("bind to interface {}: {}", index, err);
  return {};
}

std::string netType(platform::Host& host) {
  std::optional<defRoute> r = realDefault(host, Family::V4, 0);
  if (!r) r = realDefault(host, Family::V6, 0);
  if (!r) return "none";
  auto type = host.ifType(r->luid);
  // An interface whose type cannot be read is still a network, hence "other" and not "none".
  if (!type) return "other";
  if (*type == platform::kIfTypeEthernet) return "ethernet";
  if (*type == platform::kIfTypeWifi) return "wifi";
  return "other";
}

}  // namespace halvik::host
