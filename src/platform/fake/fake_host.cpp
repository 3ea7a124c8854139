#include "platform/fake/fake_host.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvik::platform {

void FakeHost::addInterface(Interface iface) {
  std::lock_guard lock(mu_);
  ifaces_[iface.luid] = std::move(iface);
}

void FakeHost::removeInterface(Luid luid) {
  std::lock_guard lock(mu_);
  ifaces_.erase(luid);
  for (auto& t : routes_) std::erase_if(t, [&](const Route& r) { return r.luid == luid; });
}

bool FakeHost::update(Luid luid, const std::function<void(Interface&)>& change) {
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (i) change(*i);
  return i != nullptr;
}

std::optional<FakeHost::Interface> FakeHost::findInterface(Luid luid) const {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(luid);
  if (it == ifaces_.end()) return std::nullopt;
  return it->second;
}

void FakeHost::addRouteEntry(Family family, Route route) {
  std::lock_guard lock(mu_);
  routes_[slotOf(family)].push_back(std::move(route));
}

std::vector<Route> FakeHost::routeTable(Family family) const {
  std::lock_guard lock(mu_);
  return routes_[slotOf(family)];
}

bool FakeHost::hasRoute(Family family, Luid luid, const base::IPPrefix& dest) const {
  std::lock_guard lock(mu_);
  const auto& t = routes_[slotOf(family)];
  return std::any_of(t.begin(), t.end(),
                     [&](const Route& r) { return r.luid == luid && r.dest == dest; });
}

void FakeHost::setStored(const std::string& key, Family family, std::string value) {
  std::lock_guard lock(mu_);
  stored_[{key, slotOf(family)}] = std::move(value);
}

std::optional<std::string> FakeHost::stored(const std::string& key, Family family) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find({key, slotOf(family)});
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

void FakeHost::setFailure(std::function<base::Error(std::string_view op)> fail) {
  std::lock_guard lock(mu_);
  fail_ = std::move(fail);
}

int FakeHost::flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

std::vector<FakeHost::Bind> FakeHost::binds() const {
  std::lock_guard lock(mu_);
  return binds_;
}

std::vector<std::string> FakeHost::routeLog() const {
  std::lock_guard lock(mu_);
  return routeLog_;
}

base::Error FakeHost::failure(std::string_view op) const {
  std::function<base::Error(std::string_view)> fail;
  {
    std::lock_guard lock(mu_);
    fail = fail_;
  }
  // Called unlocked, so that it may look at the host.
  return fail ? fail(op) : base::Error();
}

FakeHost::Interface* FakeHost::find(Luid luid) {
  auto it = ifaces_.find(luid);
  return it == ifaces_.end() ? nullptr : &it->second;
}

std::string FakeHost::keyOf(const Interface& iface) {
  return iface.key.empty() ? fmt::format("{{{:x}}}", iface.luid) : iface.key;
}

static Adapter adapterOf(const FakeHost::Interface& i) {
  return Adapter{i.luid, i.index, i.type, i.up, i.name};
}

base::Result<Adapter> FakeHost::adapterByName(std::string_view name) {
  std::lock_guard lock(mu_);
  for (const auto& [luid, i] : ifaces_)
    if (i.name == name) return adapterOf(i);
  return base::Errorf("adapter {}: {}", name, ErrNotFound);
}

base::Result<std::vector<Adapter>> FakeHost::adapters() {
  if (auto err = failure("adapters")) return err;
  std::lock_guard lock(mu_);
  std::vector<Adapter> out;
  for (const auto& [luid, i] : ifaces_) out.push_back(adapterOf(i));
  return out;
}

base::Result<IpInterface> FakeHost::ipInterface(Luid luid, Family family) {
  if (auto err = failure("ipInterface")) return err;
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (!i) return ErrNotFound;
  return IpInterface{i->connected[slotOf(family)], i->metric[slotOf(family)]};
}

base::Result<uint32_t> FakeHost::ifType(Luid luid) {
  if (auto err = failure("ifType")) return err;
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (!i) return ErrNotFound;
  return i->type;
}

base::Error FakeHost::tuneTunnel(Luid luid, Family family) {
  if (auto err = failure("tuneTunnel")) return err;
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (!i) return ErrNotFound;
  i->tuned[slotOf(family)] = true;
  i->metric[slotOf(family)] = 0;
  return {};
}

base::Error FakeHost::setAddresses(Luid luid, const std::vector<base::IPPrefix>& addrs) {
  if (auto err = failure("setAddresses")) return err;
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (!i) return ErrNotFound;
  i->addrs = addrs;
  return {};
}

base::Result<std::vector<Route>> FakeHost::routes(Family family) {
  if (auto err = failure("routes")) return err;
  std::lock_guard lock(mu_);
  return routes_[slotOf(family)];
}

base::Error FakeHost::addRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via,
                               uint32_t metric) {
  if (auto err = failure("addRoute")) return err;
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (!i) return ErrNotFound;
  auto& t = routes_[slotOf(dest.addr().is4() ? Family::V4 : Family::V6)];
  for (const Route& r : t)
    if (r.luid == luid && r.dest == dest && r.gateway == via) return ErrExists;
  t.push_back(Route{dest, luid, i->index, via, metric});
  routeLog_.push_back(fmt::format("+{}", dest.String()));
  return {};
}

base::Error FakeHost::deleteRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via) {
  if (auto err = failure("deleteRoute")) return err;
  std::lock_guard lock(mu_);
  auto& t = routes_[slotOf(dest.addr().is4() ? Family::V4 : Family::V6)];
  auto it = std::find_if(t.begin(), t.end(), [&](const Route& r) {
    return r.luid == luid && r.dest == dest && r.gateway == via;
  });
  if (it == t.end()) return ErrNotFound;
  t.erase(it);
  routeLog_.push_back(fmt::format("-{}", dest.String()));
  return {};
}

void FakeHost::storeLocked(const std::string& key, Family family,
                           const std::vector<base::IPAddr>& servers) {
  if (servers.empty()) {
    stored_.erase({key, slotOf(family)});
    return;
  }
  std::string text;
  for (const auto& s : servers) {
    if (!text.empty()) text += ',';
    text += s.String();
  }
  stored_[{key, slotOf(family)}] = text;
}

base::Error FakeHost::setDNS(Luid luid, Family family, const std::vector<base::IPAddr>& servers,
                             SearchList search) {
  if (auto err = failure("setDNS")) return err;
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (!i) return base::Errorf("set dns: {}", ErrNotFound);
  i->dns[slotOf(family)] = servers;
  i->searchCleared[slotOf(family)] = search == SearchList::Clear;
  storeLocked(keyOf(*i), family, servers);
  return {};
}

std::optional<std::string> FakeHost::nameServer(Luid luid, Family family) {
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  if (!i) return std::nullopt;
  auto it = stored_.find({keyOf(*i), slotOf(family)});
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

std::string FakeHost::settingsKey(Luid luid) {
  std::lock_guard lock(mu_);
  Interface* i = find(luid);
  return i ? keyOf(*i) : std::string();
}

base::Error FakeHost::writeStoredDNS(const std::string& key, Family family,
                                     const std::vector<base::IPAddr>& servers) {
  if (auto err = failure("writeStoredDNS")) return err;
  std::lock_guard lock(mu_);
  storeLocked(key, family, servers);
  return {};
}

void FakeHost::flushDNS() {
  std::lock_guard lock(mu_);
  ++flushes_;
}

base::Error FakeHost::bindSocket(uintptr_t socket, uint32_t index) {
  base::Error e4 = failure("bindSocket");
  base::Error e6 = failure("bindSocket6");
  if (e4 && e6) return e4;
  std::lock_guard lock(mu_);
  binds_.push_back(Bind{socket, index});
  return {};
}

}  // namespace halvik::platform
