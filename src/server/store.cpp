#include "server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

namespace halvik::server {

using base::Error;

// One prepared statement, finalised on every way out.
class store::stmt {
 public:
  stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& bind(int i, std::span<const uint8_t> v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  Error run() {
    int rc = step();
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
    return base::Errorf("store: {}", sqlite3_errmsg(db_));
  }
  std::string text(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::vector<uint8_t> blob(int col) {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(s_, col)) : std::vector<uint8_t>();
  }
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

namespace {

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS subscriptions (name TEXT PRIMARY KEY, secret BLOB NOT NULL, "
    "expires INTEGER NOT NULL, volume_mb INTEGER NOT NULL, logged_out INTEGER NOT NULL DEFAULT 0, "
    "emergency_used INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS devices (key BLOB PRIMARY KEY, sub TEXT NOT NULL, model TEXT NOT "
    "NULL, platform TEXT NOT NULL, last INTEGER NOT NULL, seq INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS referrals (id INTEGER PRIMARY KEY AUTOINCREMENT, referrer TEXT NOT "
    "NULL, invited TEXT NOT NULL, reward_days INTEGER NOT NULL, claimed INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
};

}  // namespace

base::Result<std::unique_ptr<store>> store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const std::string where = path.empty() ? ":memory:" : path;
  // The database holds subscription secrets: created owner-only, and SQLite gives its journal
  // the database file's mode.
  if (!path.empty()) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errorf("store: open {}: {}", path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
  }
  if (sqlite3_open_v2(where.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    Error err = base::Errorf("store: open {}: {}", where, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<store> s(new store(db));
  for (const char* sql : kSchema) {
    stmt create(db, sql);
    if (Error err = create.run()) return err;
  }
  return s;
}

store::~store() { sqlite3_close(db_); }

Error store::addSubscription(const subscription& s) {
  std::lock_guard lk(mu_);
  stmt q(db_,
         "INSERT INTO subscriptions (name, secret, expires, volume_mb, logged_out, emergency_used) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  return q.bind(1, s.name).bind(2, s.secret).bind(3, s.expires).bind(4, s.volumeMB)
      .bind(5, int64_t{s.loggedOut}).bind(6, int64_t{s.emergencyUsed}).run();
}

std::optional<subscription> store::findSubscription(const std::string& name) {
  std::lock_guard lk(mu_);
  stmt q(db_,
         "SELECT name, secret, expires, volume_mb, logged_out, emergency_used FROM subscriptions "
         "WHERE name = ?1");
  q.bind(1, name);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return subscription{q.text(0), q.blob(1), q.integer(2), q.integer(3), q.integer(4) != 0,
                      q.integer(5) != 0};
}

Error store::extendSubscription(const std::string& name, int64_t seconds) {
  std::lock_guard lk(mu_);
  stmt q(db_, "UPDATE subscriptions SET expires = expires + ?2 WHERE name = ?1");
  return q.bind(1, name).bind(2, seconds).run();
}

base::Result<bool> store::takeEmergency(const std::string& name) {
  std::lock_guard lk(mu_);
  stmt q(db_, "UPDATE subscriptions SET emergency_used = 1 WHERE name = ?1 AND emergency_used = 0");
  if (Error err = q.bind(1, name).run()) return err;
  return sqlite3_changes(db_) == 1;
}

Error store::putDevice(const device& d) {
  std::lock_guard lk(mu_);
  stmt q(db_,
         "INSERT INTO devices (key, sub, model, platform, last, seq) VALUES (?1, ?2, ?3, ?4, ?5, "
         "(SELECT COALESCE(MAX(seq), 0) + 1 FROM devices)) ON CONFLICT(key) DO UPDATE SET "
         "sub = excluded.sub, model = excluded.model, platform = excluded.platform, "
         "last = excluded.last");
  return q.bind(1, d.key).bind(2, d.sub).bind(3, d.model).bind(4, d.platform).bind(5, d.last).run();
}

Error store::removeDevice(const std::string& sub, const crypto::Key& key) {
  std::lock_guard lk(mu_);
  stmt q(db_, "DELETE FROM devices WHERE sub = ?1 AND key = ?2");
  return q.bind(1, sub).bind(2, key).run();
}

namespace {
device readDevice(auto& q) {
  device d;
  auto key = q.blob(0);
  if (key.size() == d.key.size()) std::memcpy(d.key.data(), key.data(), d.key.size());
  d.sub = q.text(1);
  d.model = q.text(2);
  d.platform = q.text(3);
  d.last = q.integer(4);
  return d;
}
}  // namespace

std::optional<device> store::findDevice(const crypto::Key& key) {
  std::lock_guard lk(mu_);
  stmt q(db_, "SELECT key, sub, model, platform, last FROM devices WHERE key = ?1");
  q.bind(1, key);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return readDevice(q);
}

std::vector<device> store::devices(const std::string& sub) {
  std::lock_guard lk(mu_);
  stmt q(db_, "SELECT key, sub, model, platform, last FROM devices WHERE sub = ?1 ORDER BY seq");
  q.bind(1, sub);
  std::vector<device> out;
  while (q.step() == SQLITE_ROW) out.push_back(readDevice(q));
  return out;
}

base::Result<int64_t> store::addReferral(const std::string& referrer, const std::string& invited,
                                         int64_t rewardDays) {
  std::lock_guard lk(mu_);
  stmt q(db_, "INSERT INTO referrals (referrer, invited, reward_days) VALUES (?1, ?2, ?3)");
  if (Error err = q.bind(1, referrer).bind(2, invited).bind(3, rewardDays).run()) return err;
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

std::vector<referral> store::referrals(const std::string& referrer) {
  std::lock_guard lk(mu_);
  stmt q(db_,
         "SELECT id, referrer, invited, reward_days, claimed FROM referrals WHERE referrer = ?1 "
         "ORDER BY id");
  q.bind(1, referrer);
  std::vector<referral> out;
  while (q.step() == SQLITE_ROW)
    out.push_back({q.integer(0), q.text(1), q.text(2), q.integer(3), q.integer(4) != 0});
  return out;
}

base::Result<referral> store::claimReferral(const std::string& referrer, int64_t id) {
  std::lock_guard lk(mu_);
  stmt find(db_,
            "SELECT id, referrer, invited, reward_days, claimed FROM referrals WHERE id = ?1 AND "
            "referrer = ?2 AND claimed = 0 AND EXISTS (SELECT 1 FROM devices WHERE devices.sub = "
            "referrals.invited)");
  find.bind(1, id).bind(2, referrer);
  if (find.step() != SQLITE_ROW) return base::Errorf("referral {} cannot be claimed", id);
  referral r{find.integer(0), find.text(1), find.text(2), find.integer(3), true};
  stmt mark(db_, "UPDATE referrals SET claimed = 1 WHERE id = ?1 AND claimed = 0");
  if (Error err = mark.bind(1, id).run()) return err;
  if (sqlite3_changes(db_) != 1) return base::Errorf("referral {} cannot be claimed", id);
  stmt reward(db_, "UPDATE subscriptions SET expires = expires + ?2 WHERE name = ?1");
  if (Error err = reward.bind(1, referrer).bind(2, r.rewardDays * 86400).run()) return err;
  return r;
}

base::Result<uint64_t> store::nextSerial() {
  std::lock_guard lk(mu_);
  stmt q(db_,
         "INSERT INTO counters (name, value) VALUES ('serial', 1) ON CONFLICT(name) DO UPDATE SET "
         "value = value + 1 RETURNING value");
  if (q.step() != SQLITE_ROW) return base::Errorf("store: {}", sqlite3_errmsg(db_));
  return static_cast<uint64_t>(q.integer(0));
}

}  // namespace halvik::server
