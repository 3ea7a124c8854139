// The store in a PostgreSQL database through libpq, shared by the servers of a fleet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/store.h"

struct pg_conn;
struct pg_result;

namespace halvik::server {

class pgStore final : public store {
 public:
  // conninfo: a postgres:// connection string as libpq reads it.
  static base::Result<std::unique_ptr<store>> Open(const std::string& conninfo);
  ~pgStore() override;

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

 public:
  // One statement parameter: text, or bytes sent in binary.
  struct param {
    std::string value;
    bool binary = false;
    param(std::string v) : value(std::move(v)) {}  // NOLINT: implicit by design
    param(const char* v) : value(v) {}             // NOLINT: implicit by design
    param(int64_t v) : value(std::to_string(v)) {}  // NOLINT: implicit by design
    param(std::span<const uint8_t> v) : value(v.begin(), v.end()), binary(true) {}  // NOLINT
  };
  class result;

 private:
  explicit pgStore(pg_conn* conn) : conn_(conn) {}
  // Runs one statement with bound parameters; reconnects once when the connection was lost
  // outside a transaction.
  base::Result<result> run(const char* sql, const std::vector<param>& params = {});
  base::Error migrate();
  pg_conn* conn_;
  bool inTransaction_ = false;
};

}  // namespace halvik::server
