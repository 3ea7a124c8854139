#include "server/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace halvik::server {

using base::Error;

// One prepared statement, finalised on every way out.
class sqliteStore::stmt {
 public:
  stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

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
    return failure();
  }
  // True for a row, false at the end.
  base::Result<bool> row() {
    int rc = step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return failure();
  }
  Error failure() const { return base::Errorf("store: {}", sqlite3_errmsg(db_)); }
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

// Migration n (from 1) brings a database from version n-1 to n. Version 1 is the layout that
// databases had before they carried a version, so those take it without change.
const std::vector<std::vector<const char*>> kMigrations = {
    {
        "CREATE TABLE IF NOT EXISTS subscriptions (name TEXT PRIMARY KEY, secret BLOB NOT NULL, "
        "expires INTEGER NOT NULL, volume_mb INTEGER NOT NULL, logged_out INTEGER NOT NULL DEFAULT 0, "
        "emergency_used INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS devices (key BLOB PRIMARY KEY, sub TEXT NOT NULL, model TEXT NOT "
        "NULL, platform TEXT NOT NULL, last INTEGER NOT NULL, seq INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS referrals (id INTEGER PRIMARY KEY AUTOINCREMENT, referrer TEXT NOT "
        "NULL, invited TEXT NOT NULL, reward_days INTEGER NOT NULL, claimed INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    },
    {
        "ALTER TABLE subscriptions ADD COLUMN used_bytes INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE devices ADD COLUMN seen INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE devices ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0",
        "CREATE TABLE revoked (key BLOB PRIMARY KEY, seq INTEGER NOT NULL, at INTEGER NOT NULL)",
    },
};

crypto::Key keyFrom(const std::vector<uint8_t>& b) {
  crypto::Key k{};
  if (b.size() == k.size()) std::memcpy(k.data(), b.data(), k.size());
  return k;
}

constexpr const char* kDeviceColumns = "key, sub, model, platform, last, seen, bytes";

device readDevice(auto& q) {
  return {keyFrom(q.blob(0)), q.text(1), q.text(2), q.text(3), q.integer(4), q.integer(5), q.integer(6)};
}

constexpr const char* kSubscriptionColumns =
    "name, secret, expires, volume_mb, logged_out, emergency_used, used_bytes";

subscription readSubscription(auto& q) {
  return {q.text(0), q.blob(1), q.integer(2), q.integer(3), q.integer(4) != 0, q.integer(5) != 0, q.integer(6)};
}

referral readReferral(auto& q) {
  return {q.integer(0), q.text(1), q.text(2), q.integer(3), q.integer(4) != 0};
}

}  // namespace

base::Result<std::unique_ptr<store>> sqliteStore::Open(const std::string& path) {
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
  std::unique_ptr<sqliteStore> s(new sqliteStore(db));
  if (Error err = s->migrate()) return err;
  return std::unique_ptr<store>(std::move(s));
}

sqliteStore::~sqliteStore() { sqlite3_close(db_); }

Error sqliteStore::exec(const char* sql) { return stmt(db_, sql).run(); }

// The version lives in the file header's user_version, which older files have at 0.
Error sqliteStore::migrate() {
  if (Error err = begin()) return err;
  auto fail = [&](Error err) {
    rollback();
    return err;
  };
  stmt v(db_, "PRAGMA user_version");
  auto has = v.row();
  if (!has) return fail(has.error());
  const int64_t have = *has ? v.integer(0) : 0;
  if (Error err = checkSchemaVersion(have)) return fail(err);
  for (int64_t n = have; n < kSchemaVersion; ++n) {
    for (const char* sql : kMigrations[size_t(n)])
      if (Error err = exec(sql)) return fail(err);
  }
  if (have < kSchemaVersion) {
    // PRAGMA takes no bound parameters; the value is this build's own constant.
    const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (Error err = exec(set.c_str())) return fail(err);
  }
  return commit();
}

Error sqliteStore::begin() { return exec("BEGIN IMMEDIATE"); }
Error sqliteStore::commit() { return exec("COMMIT"); }
void sqliteStore::rollback() { (void)exec("ROLLBACK"); }
// BEGIN IMMEDIATE already holds the database's one write lock.
Error sqliteStore::lockSubscription(const std::string&) { return {}; }

Error sqliteStore::insertSubscription(const subscription& s) {
  stmt q(db_,
         "INSERT INTO subscriptions (name, secret, expires, volume_mb, logged_out, emergency_used) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  return q.bind(1, s.name).bind(2, s.secret).bind(3, s.expires).bind(4, s.volumeMB)
      .bind(5, int64_t{s.loggedOut}).bind(6, int64_t{s.emergencyUsed}).run();
}

base::Result<std::optional<subscription>> sqliteStore::selectSubscription(const std::string& name) {
  const std::string sql = std::string("SELECT ") + kSubscriptionColumns + " FROM subscriptions WHERE name = ?1";
  stmt q(db_, sql.c_str());
  auto r = q.bind(1, name).row();
  if (!r) return r.error();
  if (!*r) return std::optional<subscription>();
  return std::optional<subscription>(readSubscription(q));
}

base::Result<std::vector<subscription>> sqliteStore::selectSubscriptions() {
  const std::string sql = std::string("SELECT ") + kSubscriptionColumns + " FROM subscriptions ORDER BY name";
  stmt q(db_, sql.c_str());
  std::vector<subscription> out;
  for (;;) {
    auto r = q.row();
    if (!r) return r.error();
    if (!*r) return out;
    out.push_back(readSubscription(q));
  }
}

Error sqliteStore::addDeviceBytes(const crypto::Key& client, int64_t bytes, int64_t now) {
  stmt q(db_, "UPDATE devices SET bytes = bytes + ?2, seen = ?3 WHERE key = ?1");
  return q.bind(1, client).bind(2, bytes).bind(3, now).run();
}

Error sqliteStore::addSubscriptionBytes(const crypto::Key& client, int64_t bytes) {
  stmt q(db_,
         "UPDATE subscriptions SET used_bytes = used_bytes + ?2 WHERE name = (SELECT sub FROM devices "
         "WHERE key = ?1)");
  return q.bind(1, client).bind(2, bytes).run();
}

Error sqliteStore::insertRevoked(const crypto::Key& client, int64_t now) {
  stmt q(db_,
         "INSERT INTO revoked (key, seq, at) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM revoked), "
         "?2) ON CONFLICT(key) DO NOTHING");
  return q.bind(1, client).bind(2, now).run();
}

base::Result<bool> sqliteStore::selectRevoked(const crypto::Key& client) {
  stmt q(db_, "SELECT 1 FROM revoked WHERE key = ?1");
  return q.bind(1, client).row();
}

base::Result<std::vector<std::pair<int64_t, crypto::Key>>> sqliteStore::selectRevokedAfter(int64_t mark) {
  stmt q(db_, "SELECT seq, key FROM revoked WHERE seq > ?1 ORDER BY seq");
  q.bind(1, mark);
  std::vector<std::pair<int64_t, crypto::Key>> out;
  for (;;) {
    auto r = q.row();
    if (!r) return r.error();
    if (!*r) return out;
    out.emplace_back(q.integer(0), keyFrom(q.blob(1)));
  }
}

Error sqliteStore::addExpiry(const std::string& name, int64_t seconds) {
  stmt q(db_, "UPDATE subscriptions SET expires = expires + ?2 WHERE name = ?1");
  return q.bind(1, name).bind(2, seconds).run();
}

base::Result<bool> sqliteStore::markEmergency(const std::string& name) {
  stmt q(db_, "UPDATE subscriptions SET emergency_used = 1 WHERE name = ?1 AND emergency_used = 0");
  if (Error err = q.bind(1, name).run()) return err;
  return sqlite3_changes(db_) == 1;
}

Error sqliteStore::upsertDevice(const device& d) {
  stmt q(db_,
         "INSERT INTO devices (key, sub, model, platform, last, seq) VALUES (?1, ?2, ?3, ?4, ?5, "
         "(SELECT COALESCE(MAX(seq), 0) + 1 FROM devices)) ON CONFLICT(key) DO UPDATE SET "
         "sub = excluded.sub, model = excluded.model, platform = excluded.platform, "
         "last = excluded.last");
  return q.bind(1, d.key).bind(2, d.sub).bind(3, d.model).bind(4, d.platform).bind(5, d.last).run();
}

Error sqliteStore::deleteDevice(const std::string& sub, const crypto::Key& key) {
  stmt q(db_, "DELETE FROM devices WHERE sub = ?1 AND key = ?2");
  return q.bind(1, sub).bind(2, key).run();
}

base::Result<std::optional<device>> sqliteStore::selectDevice(const crypto::Key& key) {
  const std::string sql = std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE key = ?1";
  stmt q(db_, sql.c_str());
  auto r = q.bind(1, key).row();
  if (!r) return r.error();
  if (!*r) return std::optional<device>();
  return std::optional<device>(readDevice(q));
}

base::Result<std::vector<device>> sqliteStore::selectDevices(const std::string& sub) {
  const std::string sql = std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE sub = ?1 ORDER BY seq";
  stmt q(db_, sql.c_str());
  q.bind(1, sub);
  std::vector<device> out;
  for (;;) {
    auto r = q.row();
    if (!r) return r.error();
    if (!*r) return out;
    out.push_back(readDevice(q));
  }
}

base::Result<int64_t> sqliteStore::insertReferral(const std::string& referrer, const std::string& invited,
                                                  int64_t rewardDays) {
  stmt q(db_, "INSERT INTO referrals (referrer, invited, reward_days) VALUES (?1, ?2, ?3)");
  if (Error err = q.bind(1, referrer).bind(2, invited).bind(3, rewardDays).run()) return err;
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Result<std::vector<referral>> sqliteStore::selectReferrals(const std::string& referrer) {
  stmt q(db_,
         "SELECT id, referrer, invited, reward_days, claimed FROM referrals WHERE referrer = ?1 "
         "ORDER BY id");
  q.bind(1, referrer);
  std::vector<referral> out;
  for (;;) {
    auto r = q.row();
    if (!r) return r.error();
    if (!*r) return out;
    out.push_back(readReferral(q));
  }
}

base::Result<std::optional<referral>> sqliteStore::selectClaimable(const std::string& referrer, int64_t id) {
  stmt q(db_,
         "SELECT id, referrer, invited, reward_days, claimed FROM referrals WHERE id = ?1 AND "
         "referrer = ?2 AND claimed = 0 AND EXISTS (SELECT 1 FROM devices WHERE devices.sub = "
         "referrals.invited)");
  auto r = q.bind(1, id).bind(2, referrer).row();
  if (!r) return r.error();
  if (!*r) return std::optional<referral>();
  return std::optional<referral>(readReferral(q));
}

base::Result<bool> sqliteStore::markClaimed(int64_t id) {
  stmt q(db_, "UPDATE referrals SET claimed = 1 WHERE id = ?1 AND claimed = 0");
  if (Error err = q.bind(1, id).run()) return err;
  return sqlite3_changes(db_) == 1;
}

base::Result<uint64_t> sqliteStore::incrementSerial() {
  stmt q(db_,
         "INSERT INTO counters (name, value) VALUES ('serial', 1) ON CONFLICT(name) DO UPDATE SET "
         "value = value + 1 RETURNING value");
  auto r = q.row();
  if (!r) return r.error();
  if (!*r) return q.failure();
  return static_cast<uint64_t>(q.integer(0));
}

}  // namespace halvik::server
