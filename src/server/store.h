// The server's accounts: subscriptions, their registered devices and referrals, in an
// embedded SQLite database. Every statement is prepared with bound parameters. Safe from any
// thread (one connection behind a mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/keys.h"

struct sqlite3;

namespace halvik::server {

struct subscription {
  std::string name;
  std::vector<uint8_t> secret;
  int64_t expires = 0;    // Unix seconds
  int64_t volumeMB = 0;   // volume left; negative: unlimited
  bool loggedOut = false;
  bool emergencyUsed = false;
};

struct device {
  crypto::Key key{};
  std::string sub;
  std::string model, platform;
  int64_t last = 0;  // Unix seconds of the last registration
};

struct referral {
  int64_t id = 0;
  std::string referrer;  // the subscription that earns the reward
  std::string invited;   // the subscription it brought in
  int64_t rewardDays = 0;
  bool claimed = false;
};

class store {
 public:
  // path "" opens a private in-memory database. Tables are created when missing.
  static base::Result<std::unique_ptr<store>> Open(const std::string& path);
  ~store();

  base::Error addSubscription(const subscription& s);
  std::optional<subscription> findSubscription(const std::string& name);
  base::Error extendSubscription(const std::string& name, int64_t seconds);
  // Marks the account's emergency config as handed out; false when it already was.
  base::Result<bool> takeEmergency(const std::string& name);

  // Adds or refreshes a device; an empty sub records a key that the operator let in directly.
  base::Error putDevice(const device& d);
  base::Error removeDevice(const std::string& sub, const crypto::Key& key);
  std::optional<device> findDevice(const crypto::Key& key);
  std::vector<device> devices(const std::string& sub);

  base::Result<int64_t> addReferral(const std::string& referrer, const std::string& invited,
                                    int64_t rewardDays);
  std::vector<referral> referrals(const std::string& referrer);
  // Claims an unclaimed referral of referrer whose invited account has registered a device;
  // gives the reward days to referrer. Fails with "referral %d cannot be claimed".
  base::Result<referral> claimReferral(const std::string& referrer, int64_t id);

  // The next token serial (starting at 1), persisted.
  base::Result<uint64_t> nextSerial();

 private:
  explicit store(sqlite3* db) : db_(db) {}
  class stmt;
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace halvik::server
