#include "server/store.h"

#include <climits>

#include "server/pg_store.h"
#include "server/sqlite_store.h"

namespace halvik::server {

using base::Error;

namespace {
// Bytes of volume left, for a limited subscription.
int64_t bytesLeft(const subscription& s) {
  if (s.volumeMB > INT64_MAX / kBytesPerMB) return INT64_MAX;
  return s.volumeMB * kBytesPerMB - s.usedBytes;
}
}  // namespace

int64_t volumeLeftMB(const subscription& s) {
  if (s.volumeMB < 0) return -1;
  const int64_t left = bytesLeft(s);
  return left > 0 ? (left - 1) / kBytesPerMB + 1 : 0;
}

bool pastVolume(const subscription& s) { return s.volumeMB >= 0 && bytesLeft(s) <= 0; }

bool store::IsPostgres(const std::string& db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

base::Result<std::unique_ptr<store>> store::Open(const std::string& db) {
  if (IsPostgres(db)) return pgStore::Open(db);
  return sqliteStore::Open(db);
}

Error store::checkSchemaVersion(int64_t have) {
  if (have > kSchemaVersion)
    return base::Errorf("store: the database has schema version {}, newer than this server's {}", have,
                        kSchemaVersion);
  if (have < 0) return base::Errorf("store: the database has an invalid schema version {}", have);
  return {};
}

Error store::transaction(const std::function<Error(bool& keep)>& body) {
  if (Error err = begin()) return err;
  bool keep = true;
  Error err = body(keep);
  if (err || !keep) {
    rollback();
    return err;
  }
  return commit();
}

Error store::addSubscription(const subscription& s) {
  call c(*this);
  return c.check(insertSubscription(s));
}

std::optional<subscription> store::findSubscription(const std::string& name) {
  call c(*this);
  auto r = c.check(selectSubscription(name));
  return r ? *r : std::nullopt;
}

std::vector<subscription> store::subscriptions() {
  call c(*this);
  auto r = c.check(selectSubscriptions());
  return r ? *r : std::vector<subscription>{};
}

Error store::extendSubscription(const std::string& name, int64_t seconds) {
  call c(*this);
  return c.check(addExpiry(name, seconds));
}

base::Result<bool> store::takeEmergency(const std::string& name) {
  call c(*this);
  return c.check(markEmergency(name));
}

Error store::putDevice(const device& d) {
  call c(*this);
  return c.check(upsertDevice(d));
}

Error store::removeDevice(const std::string& sub, const crypto::Key& key) {
  call c(*this);
  return c.check(deleteDevice(sub, key));
}

std::optional<device> store::findDevice(const crypto::Key& key) {
  call c(*this);
  auto r = c.check(selectDevice(key));
  return r ? *r : std::nullopt;
}

std::vector<device> store::devices(const std::string& sub) {
  call c(*this);
  auto r = c.check(selectDevices(sub));
  return r ? *r : std::vector<device>{};
}

base::Result<deviceSlot> store::registerDevice(const device& d, int maxDevices,
                                               const std::optional<crypto::Key>& replace) {
  call c(*this);
  deviceSlot slot;
  Error err = c.check(transaction([&](bool& keep) -> Error {
    if (Error e = lockSubscription(d.sub)) return e;
    auto list = selectDevices(d.sub);
    if (!list) return list.error();
    bool known = false;
    for (const auto& x : *list) known = known || x.key == d.key;
    if (!known && replace) {
      for (const auto& x : *list) {
        if (x.key != *replace) continue;
        if (Error e = deleteDevice(d.sub, x.key)) return e;
        list = selectDevices(d.sub);
        if (!list) return list.error();
        break;
      }
    }
    if (!known && list->size() >= static_cast<size_t>(std::max(maxDevices, 0))) {
      slot.devices = std::move(*list);
      keep = false;  // a replaced device stays when no place is taken
      return {};
    }
    slot.taken = true;
    return upsertDevice(d);
  }));
  if (err) return err;
  return slot;
}

Error store::addUsage(const crypto::Key& client, int64_t bytes, int64_t now) {
  call c(*this);
  return c.check(transaction([&](bool&) -> Error {
    if (Error e = addDeviceBytes(client, bytes, now)) return e;
    return addSubscriptionBytes(client, bytes);
  }));
}

Error store::revoke(const crypto::Key& client, int64_t now) {
  call c(*this);
  return c.check(insertRevoked(client, now));
}

bool store::isRevoked(const crypto::Key& client) {
  call c(*this);
  auto r = c.check(selectRevoked(client));
  return r && *r;
}

base::Result<std::vector<crypto::Key>> store::revokedAfter(int64_t& mark) {
  call c(*this);
  auto r = c.check(selectRevokedAfter(mark));
  if (!r) return r.error();
  std::vector<crypto::Key> keys;
  for (const auto& [m, k] : *r) {
    mark = std::max(mark, m);
    keys.push_back(k);
  }
  return keys;
}

base::Result<int64_t> store::addReferral(const std::string& referrer, const std::string& invited,
                                         int64_t rewardDays) {
  call c(*this);
  return c.check(insertReferral(referrer, invited, rewardDays));
}

std::vector<referral> store::referrals(const std::string& referrer) {
  call c(*this);
  auto r = c.check(selectReferrals(referrer));
  return r ? *r : std::vector<referral>{};
}

base::Result<referral> store::claimReferral(const std::string& referrer, int64_t id) {
  call c(*this);
  std::optional<referral> claimed;
  Error err = c.check(transaction([&](bool& keep) -> Error {
    keep = false;
    auto r = c.check(selectClaimable(referrer, id));
    if (!r) return r.error();
    if (!*r) return {};
    auto marked = markClaimed(id);
    if (!marked) return marked.error();
    if (!*marked) return {};
    if (Error e = addExpiry(referrer, (*r)->rewardDays * 86400)) return e;
    claimed = **r;
    claimed->claimed = true;
    keep = true;
    return {};
  }));
  if (err) return err;
  if (!claimed) return base::Errorf("referral {} cannot be claimed", id);
  return *claimed;
}

base::Result<uint64_t> store::nextSerial() {
  call c(*this);
  return c.check(incrementSerial());
}

}  // namespace halvik::server
