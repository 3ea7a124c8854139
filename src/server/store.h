// The server's accounts: subscriptions, their registered devices and referrals. Two backends
// behind one interface: an embedded SQLite file for a single server and a PostgreSQL database
// that several servers share. Every statement binds its parameters. Safe from any thread (one
// connection behind a mutex); the writes that decide a limit run as one transaction that holds
// against other servers on the same database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crypto/keys.h"

namespace halvik::server {

struct subscription {
  std::string name;
  std::vector<uint8_t> secret;
  int64_t expires = 0;    // Unix seconds
  int64_t volumeMB = 0;   // volume left; negative: unlimited
  bool loggedOut = false;
  bool emergencyUsed = false;
  int64_t usedBytes = 0;  // carried by its devices, counted against volumeMB
};

inline constexpr int64_t kBytesPerMB = 1'000'000;

// Megabytes of a subscription's volume still to carry (none when used up); negative: unlimited.
int64_t volumeLeftMB(const subscription& s);
// Whether a limited subscription has carried all of its volume.
bool pastVolume(const subscription& s);

struct device {
  crypto::Key key{};
  std::string sub;
  std::string model, platform;
  int64_t last = 0;  // Unix seconds of the last registration
  int64_t seen = 0;  // Unix seconds of the last use counted, 0 for none
  int64_t bytes = 0; // carried by its sessions
};

struct referral {
  int64_t id = 0;
  std::string referrer;  // the subscription that earns the reward
  std::string invited;   // the subscription it brought in
  int64_t rewardDays = 0;
  bool claimed = false;
};

// The outcome of a registration within a subscription's device limit.
struct deviceSlot {
  bool taken = false;           // the device is registered (new or refreshed)
  std::vector<device> devices;  // when not taken: the subscription's devices, oldest first
};

class store {
 public:
  // The schema version this build writes; a database of a newer one is refused.
  static constexpr int64_t kSchemaVersion = 2;

  // db: a `postgres://` (or postgresql://) connection string, a file path for SQLite, or "" for
  // a private in-memory SQLite database. The schema is brought up to date in one transaction.
  // A PostgreSQL password comes from the string, PGPASSWORD or a password file (PGPASSFILE,
  // ~/.pgpass); it is never part of an error text.
  static base::Result<std::unique_ptr<store>> Open(const std::string& db);
  static bool IsPostgres(const std::string& db);
  virtual ~store() = default;

  base::Error addSubscription(const subscription& s);
  std::optional<subscription> findSubscription(const std::string& name);
  std::vector<subscription> subscriptions();  // by name
  base::Error extendSubscription(const std::string& name, int64_t seconds);
  // Marks the account's emergency config as handed out; false when it already was.
  base::Result<bool> takeEmergency(const std::string& name);

  // Adds or refreshes a device; an empty sub records a key that the operator let in directly.
  base::Error putDevice(const device& d);
  base::Error removeDevice(const std::string& sub, const crypto::Key& key);
  std::optional<device> findDevice(const crypto::Key& key);
  std::vector<device> devices(const std::string& sub);
  // Registers d under d.sub when it is already one of its devices or the subscription has fewer
  // than maxDevices; replace, when it is one of them, gives its place up first. One
  // transaction: of servers racing for the last place, one takes it.
  base::Result<deviceSlot> registerDevice(const device& d, int maxDevices,
                                          const std::optional<crypto::Key>& replace);

  // Adds bytes carried by client's sessions to its device and its subscription, seen at now;
  // one transaction of increments, so that servers counting at once lose nothing.
  base::Error addUsage(const crypto::Key& client, int64_t bytes, int64_t now);

  // Refuses client from now on (a second revocation keeps the first).
  base::Error revoke(const crypto::Key& client, int64_t now);
  bool isRevoked(const crypto::Key& client);
  // The keys revoked after mark (0 at first), in order; mark moves to the last one.
  base::Result<std::vector<crypto::Key>> revokedAfter(int64_t& mark);

  base::Result<int64_t> addReferral(const std::string& referrer, const std::string& invited,
                                    int64_t rewardDays);
  std::vector<referral> referrals(const std::string& referrer);
  // Claims an unclaimed referral of referrer whose invited account has registered a device;
  // gives the reward days to referrer. Fails with "referral %d cannot be claimed".
  base::Result<referral> claimReferral(const std::string& referrer, int64_t id);

  // The next token serial (starting at 1), persisted.
  base::Result<uint64_t> nextSerial();

  // Told the duration of every call and whether it failed, with the store's lock held. Set
  // before the store is shared.
  void setObserver(std::function<void(base::Duration, bool failed)> f) { observer_ = std::move(f); }

 protected:
  // The backends' statements; called with mu_ held.
  virtual base::Error begin() = 0;  // a transaction that writes
  virtual base::Error commit() = 0;
  virtual void rollback() = 0;
  // Within a transaction: holds the subscription's row until the end of it.
  virtual base::Error lockSubscription(const std::string& name) = 0;

  virtual base::Error insertSubscription(const subscription& s) = 0;
  virtual base::Result<std::optional<subscription>> selectSubscription(const std::string& name) = 0;
  virtual base::Result<std::vector<subscription>> selectSubscriptions() = 0;
  virtual base::Error addDeviceBytes(const crypto::Key& client, int64_t bytes, int64_t now) = 0;
  // Adds bytes to the subscription that client's device belongs to.
  virtual base::Error addSubscriptionBytes(const crypto::Key& client, int64_t bytes) = 0;
  virtual base::Error insertRevoked(const crypto::Key& client, int64_t now) = 0;
  virtual base::Result<bool> selectRevoked(const crypto::Key& client) = 0;
  // (mark, key) of each revocation after mark, in order.
  virtual base::Result<std::vector<std::pair<int64_t, crypto::Key>>> selectRevokedAfter(int64_t mark) = 0;
  virtual base::Error addExpiry(const std::string& name, int64_t seconds) = 0;
  virtual base::Result<bool> markEmergency(const std::string& name) = 0;
  virtual base::Error upsertDevice(const device& d) = 0;
  virtual base::Error deleteDevice(const std::string& sub, const crypto::Key& key) = 0;
  virtual base::Result<std::optional<device>> selectDevice(const crypto::Key& key) = 0;
  virtual base::Result<std::vector<device>> selectDevices(const std::string& sub) = 0;
  virtual base::Result<int64_t> insertReferral(const std::string& referrer, const std::string& invited,
                                               int64_t rewardDays) = 0;
  virtual base::Result<std::vector<referral>> selectReferrals(const std::string& referrer) = 0;
  // The referral when it is unclaimed and its invited account has a device.
  virtual base::Result<std::optional<referral>> selectClaimable(const std::string& referrer, int64_t id) = 0;
  virtual base::Result<bool> markClaimed(int64_t id) = 0;
  virtual base::Result<uint64_t> incrementSerial() = 0;

  // The error for a database at version have when this build knows up to kSchemaVersion.
  static base::Error checkSchemaVersion(int64_t have);

 private:
  // Runs body inside begin/commit, rolling back when it fails or asks to (keep false).
  base::Error transaction(const std::function<base::Error(bool& keep)>& body);

  // One call of the public interface: holds the lock and reports to the observer at its end.
  class call {
   public:
    explicit call(store& s) : s_(s), lk_(s.mu_), start_(base::Now()) {}
    ~call() {
      if (s_.observer_) s_.observer_(base::Now() - start_, failed_);
    }
    base::Error check(base::Error e) {
      failed_ = failed_ || bool(e);
      return e;
    }
    template <class T>
    base::Result<T> check(base::Result<T> r) {
      failed_ = failed_ || !r.ok();
      return r;
    }

   private:
    store& s_;
    std::lock_guard<std::mutex> lk_;
    base::Time start_;
    bool failed_ = false;
  };

  std::mutex mu_;
  std::function<void(base::Duration, bool)> observer_;
};

}  // namespace halvik::server
