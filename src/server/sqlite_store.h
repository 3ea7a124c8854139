// The store in an embedded SQLite file (or in memory), for a single server.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

struct sqlite3;

namespace halvik::server {

class sqliteStore final : public store {
 public:
  // path "" opens a private in-memory database. A new file is created owner-only.
  static base::Result<std::unique_ptr<store>> Open(const std::string& path);
  ~sqliteStore() override;

 protected:
  base::Error begin() override;
  base::Error commit() override;
  void rollback() override;
  base::Error lockSubscription(const std::string& name) override;
  base::Error insertSubscription(const subscription& s) override;
  base::Result<std::optional<subscription>> selectSubscription(const std::string& name) override;
  base::Result<std::vector<subscription>> selectSubscriptions() override;
  base::Error addDeviceBytes(const crypto::Key& client, int64_t bytes, int64_t now) override;
  base::Error addSubscriptionBytes(const crypto::Key& client, int64_t bytes) override;
  base::Error insertRevoked(const crypto::Key& client, int64_t now) override;
  base::Result<bool> selectRevoked(const crypto::Key& client) override;
  base::Result<std::vector<std::pair<int64_t, crypto::Key>>> selectRevokedAfter(int64_t mark) override;
  base::Error addExpiry(const std::string& name, int64_t seconds) override;
  base::Result<bool> markEmergency(const std::string& name) override;
  base::Error upsertDevice(const device& d) override;
  base::Error deleteDevice(const std::string& sub, const crypto::Key& key) override;
  base::Result<std::optional<device>> selectDevice(const crypto::Key& key) override;
  base::Result<std::vector<device>> selectDevices(const std::string& sub) override;
  base::Result<int64_t> insertReferral(const std::string& referrer, const std::string& invited,
                                       int64_t rewardDays) override;
  base::Result<std::vector<referral>> selectReferrals(const std::string& referrer) override;
  base::Result<std::optional<referral>> selectClaimable(const std::string& referrer, int64_t id) override;
  base::Result<bool> markClaimed(int64_t id) override;
  base::Result<uint64_t> incrementSerial() override;

 private:
  explicit sqliteStore(sqlite3* db) : db_(db) {}
  class stmt;
  base::Error exec(const char* sql);
  base::Error migrate();
  sqlite3* db_;
};

}  // namespace halvik::server
