#include "server/pg_store.h"

#include <libpq-fe.h>

#include <cstring>

namespace halvik::server {

using base::Error;

// A statement's rows, cleared on every way out.
class pgStore::result {
 public:
  explicit result(PGresult* r) : r_(r, PQclear) {}
  int rows() const { return PQntuples(r_.get()); }
  int64_t affected() const {
    const char* n = PQcmdTuples(r_.get());
    return n && *n ? std::strtoll(n, nullptr, 10) : 0;
  }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), size_t(PQgetlength(r_.get(), row, col)));
  }
  int64_t integer(int row, int col) const { return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10); }
  // A bytea column, sent in text as hex.
  std::vector<uint8_t> bytes(int row, int col) const {
    size_t n = 0;
    unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_.get(), row, col)), &n);
    if (!p) return {};
    std::vector<uint8_t> out(p, p + n);
    PQfreemem(p);
    return out;
  }

 private:
  std::shared_ptr<PGresult> r_;
};

namespace {

// Migration n (from 1) brings a database from version n-1 to n.
const std::vector<std::vector<const char*>> kMigrations = {
    {
        "CREATE TABLE subscriptions (name TEXT PRIMARY KEY, secret BYTEA NOT NULL, "
        "expires BIGINT NOT NULL, volume_mb BIGINT NOT NULL, logged_out INTEGER NOT NULL DEFAULT 0, "
        "emergency_used INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE devices (key BYTEA PRIMARY KEY, sub TEXT NOT NULL, model TEXT NOT NULL, "
        "platform TEXT NOT NULL, last BIGINT NOT NULL, seq BIGSERIAL NOT NULL)",
        "CREATE INDEX devices_sub ON devices (sub)",
        "CREATE TABLE referrals (id BIGSERIAL PRIMARY KEY, referrer TEXT NOT NULL, invited TEXT NOT "
        "NULL, reward_days BIGINT NOT NULL, claimed INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL)",
    },
    {
        "ALTER TABLE subscriptions ADD COLUMN used_bytes BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE devices ADD COLUMN seen BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE devices ADD COLUMN bytes BIGINT NOT NULL DEFAULT 0",
        "CREATE TABLE revoked (key BYTEA PRIMARY KEY, seq BIGSERIAL NOT NULL, at BIGINT NOT NULL)",
    },
};

crypto::Key keyFrom(const std::vector<uint8_t>& b) {
  crypto::Key k{};
  if (b.size() == k.size()) std::memcpy(k.data(), b.data(), k.size());
  return k;
}

// The advisory lock that servers starting at once take around their migration.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4851737201)";

std::string lastError(PGconn* c) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

#define DEVICE_COLUMNS "key, sub, model, platform, last, seen, bytes"

device readDevice(const pgStore::result& r, int row) {
  return {keyFrom(r.bytes(row, 0)), r.text(row, 1), r.text(row, 2), r.text(row, 3),
          r.integer(row, 4), r.integer(row, 5), r.integer(row, 6)};
}

#define SUBSCRIPTION_COLUMNS "name, secret, expires, volume_mb, logged_out, emergency_used, used_bytes"

subscription readSubscription(const pgStore::result& r, int row) {
  return {r.text(row, 0), r.bytes(row, 1), r.integer(row, 2), r.integer(row, 3), r.integer(row, 4) != 0,
          r.integer(row, 5) != 0, r.integer(row, 6)};
}

referral readReferral(const pgStore::result& r, int row) {
  return {r.integer(row, 0), r.text(row, 1), r.text(row, 2), r.integer(row, 3), r.integer(row, 4) != 0};
}

}  // namespace

base::Result<std::unique_ptr<store>> pgStore::Open(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (!c) return base::New("store: postgres: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // libpq's message names the host and the failure, never the password.
    Error err = base::Errorf("store: postgres: {}", lastError(c));
    PQfinish(c);
    return err;
  }
  std::unique_ptr<pgStore> s(new pgStore(c));
  if (Error err = s->run("SET client_min_messages = warning").error(); err) return err;
  if (Error err = s->migrate()) return err;
  return std::unique_ptr<store>(std::move(s));
}

pgStore::~pgStore() { PQfinish(conn_); }

base::Result<pgStore::result> pgStore::run(const char* sql, const std::vector<param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const auto& p : params) {
    values.push_back(p.value.data());
    lengths.push_back(int(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  for (int attempt = 0;; ++attempt) {
    PGresult* raw = PQexecParams(conn_, sql, int(params.size()), nullptr, values.data(), lengths.data(),
                                 formats.data(), 0);
    result r(raw);
    const ExecStatusType st = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    if (PQstatus(conn_) == CONNECTION_BAD && !inTransaction_ && attempt == 0) {
      PQreset(conn_);
      if (PQstatus(conn_) == CONNECTION_OK) continue;
    }
    std::string m = raw ? PQresultErrorMessage(raw) : "";
    if (m.empty()) m = lastError(conn_);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return base::Errorf("store: postgres: {}", m);
  }
}

// The version is the one row of schema_version; a database without the table is empty.
Error pgStore::migrate() {
  if (Error err = begin()) return err;
  auto fail = [&](Error err) {
    rollback();
    return err;
  };
  for (const char* sql : {kMigrationLock, "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"})
    if (auto r = run(sql); !r) return fail(r.error());
  auto v = run("SELECT version FROM schema_version");
  if (!v) return fail(v.error());
  const int64_t have = v->rows() > 0 ? v->integer(0, 0) : 0;
  if (Error err = checkSchemaVersion(have)) return fail(err);
  for (int64_t n = have; n < kSchemaVersion; ++n) {
    for (const char* sql : kMigrations[size_t(n)])
      if (auto r = run(sql); !r) return fail(r.error());
  }
  if (have < kSchemaVersion) {
    auto set = v->rows() > 0 ? run("UPDATE schema_version SET version = $1", {kSchemaVersion})
                             : run("INSERT INTO schema_version (version) VALUES ($1)", {kSchemaVersion});
    if (!set) return fail(set.error());
  }
  return commit();
}

Error pgStore::begin() {
  auto r = run("BEGIN");
  if (!r) return r.error();
  inTransaction_ = true;
  return {};
}

Error pgStore::commit() {
  auto r = run("COMMIT");
  inTransaction_ = false;
  return r ? Error{} : r.error();
}

void pgStore::rollback() {
  (void)run("ROLLBACK");
  inTransaction_ = false;
}

Error pgStore::lockSubscription(const std::string& name) {
  auto r = run("SELECT 1 FROM subscriptions WHERE name = $1 FOR UPDATE", {name});
  return r ? Error{} : r.error();
}

Error pgStore::insertSubscription(const subscription& s) {
  auto r = run("INSERT INTO subscriptions (name, secret, expires, volume_mb, logged_out, emergency_used) "
               "VALUES ($1, $2, $3, $4, $5, $6)",
               {s.name, std::span<const uint8_t>(s.secret), s.expires, s.volumeMB, int64_t{s.loggedOut},
                int64_t{s.emergencyUsed}});
  return r ? Error{} : r.error();
}

base::Result<std::optional<subscription>> pgStore::selectSubscription(const std::string& name) {
  auto r = run("SELECT " SUBSCRIPTION_COLUMNS " FROM subscriptions WHERE name = $1", {name});
  if (!r) return r.error();
  if (r->rows() == 0) return std::optional<subscription>();
  return std::optional<subscription>(readSubscription(*r, 0));
}

base::Result<std::vector<subscription>> pgStore::selectSubscriptions() {
  auto r = run("SELECT " SUBSCRIPTION_COLUMNS " FROM subscriptions ORDER BY name");
  if (!r) return r.error();
  std::vector<subscription> out;
  for (int i = 0; i < r->rows(); ++i) out.push_back(readSubscription(*r, i));
  return out;
}

Error pgStore::addDeviceBytes(const crypto::Key& client, int64_t bytes, int64_t now) {
  auto r = run("UPDATE devices SET bytes = bytes + $2, seen = $3 WHERE key = $1",
               {std::span<const uint8_t>(client), bytes, now});
  return r ? Error{} : r.error();
}

Error pgStore::addSubscriptionBytes(const crypto::Key& client, int64_t bytes) {
  auto r = run("UPDATE subscriptions SET used_bytes = used_bytes + $2 WHERE name = (SELECT sub FROM devices "
               "WHERE key = $1)",
               {std::span<const uint8_t>(client), bytes});
  return r ? Error{} : r.error();
}

Error pgStore::insertRevoked(const crypto::Key& client, int64_t now) {
  auto r = run("INSERT INTO revoked (key, at) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING",
               {std::span<const uint8_t>(client), now});
  return r ? Error{} : r.error();
}

base::Result<bool> pgStore::selectRevoked(const crypto::Key& client) {
  auto r = run("SELECT 1 FROM revoked WHERE key = $1", {std::span<const uint8_t>(client)});
  if (!r) return r.error();
  return r->rows() > 0;
}

base::Result<std::vector<std::pair<int64_t, crypto::Key>>> pgStore::selectRevokedAfter(int64_t mark) {
  auto r = run("SELECT seq, key FROM revoked WHERE seq > $1 ORDER BY seq", {mark});
  if (!r) return r.error();
  std::vector<std::pair<int64_t, crypto::Key>> out;
  for (int i = 0; i < r->rows(); ++i) out.emplace_back(r->integer(i, 0), keyFrom(r->bytes(i, 1)));
  return out;
}

Error pgStore::addExpiry(const std::string& name, int64_t seconds) {
  auto r = run("UPDATE subscriptions SET expires = expires + $2 WHERE name = $1", {name, seconds});
  return r ? Error{} : r.error();
}

base::Result<bool> pgStore::markEmergency(const std::string& name) {
  auto r = run("UPDATE subscriptions SET emergency_used = 1 WHERE name = $1 AND emergency_used = 0", {name});
  if (!r) return r.error();
  return r->affected() == 1;
}

Error pgStore::upsertDevice(const device& d) {
  auto r = run("INSERT INTO devices (key, sub, model, platform, last) VALUES ($1, $2, $3, $4, $5) "
               "ON CONFLICT (key) DO UPDATE SET sub = excluded.sub, model = excluded.model, "
               "platform = excluded.platform, last = excluded.last",
               {std::span<const uint8_t>(d.key), d.sub, d.model, d.platform, d.last});
  return r ? Error{} : r.error();
}

Error pgStore::deleteDevice(const std::string& sub, const crypto::Key& key) {
  auto r = run("DELETE FROM devices WHERE sub = $1 AND key = $2", {sub, std::span<const uint8_t>(key)});
  return r ? Error{} : r.error();
}

base::Result<std::optional<device>> pgStore::selectDevice(const crypto::Key& key) {
  auto r = run("SELECT " DEVICE_COLUMNS " FROM devices WHERE key = $1",
               {std::span<const uint8_t>(key)});
  if (!r) return r.error();
  if (r->rows() == 0) return std::optional<device>();
  return std::optional<device>(readDevice(*r, 0));
}

base::Result<std::vector<device>> pgStore::selectDevices(const std::string& sub) {
  auto r = run("SELECT " DEVICE_COLUMNS " FROM devices WHERE sub = $1 ORDER BY seq", {sub});
  if (!r) return r.error();
  std::vector<device> out;
  for (int i = 0; i < r->rows(); ++i) out.push_back(readDevice(*r, i));
  return out;
}

base::Result<int64_t> pgStore::insertReferral(const std::string& referrer, const std::string& invited,
                                              int64_t rewardDays) {
  auto r = run("INSERT INTO referrals (referrer, invited, reward_days) VALUES ($1, $2, $3) RETURNING id",
               {referrer, invited, rewardDays});
  if (!r) return r.error();
  return r->integer(0, 0);
}

base::Result<std::vector<referral>> pgStore::selectReferrals(const std::string& referrer) {
  auto r = run("SELECT id, referrer, invited, reward_days, claimed FROM referrals WHERE referrer = $1 "
               "ORDER BY id",
               {referrer});
  if (!r) return r.error();
  std::vector<referral> out;
  for (int i = 0; i < r->rows(); ++i) out.push_back(readReferral(*r, i));
  return out;
}

base::Result<std::optional<referral>> pgStore::selectClaimable(const std::string& referrer, int64_t id) {
  auto r = run("SELECT id, referrer, invited, reward_days, claimed FROM referrals WHERE id = $1 AND "
               "referrer = $2 AND claimed = 0 AND EXISTS (SELECT 1 FROM devices WHERE devices.sub = "
               "referrals.invited)",
               {id, referrer});
  if (!r) return r.error();
  if (r->rows() == 0) return std::optional<referral>();
  return std::optional<referral>(readReferral(*r, 0));
}

base::Result<bool> pgStore::markClaimed(int64_t id) {
  auto r = run("UPDATE referrals SET claimed = 1 WHERE id = $1 AND claimed = 0", {id});
  if (!r) return r.error();
  return r->affected() == 1;
}

base::Result<uint64_t> pgStore::incrementSerial() {
  auto r = run("INSERT INTO counters (name, value) VALUES ('serial', 1) ON CONFLICT (name) DO UPDATE SET "
               "value = counters.value + 1 RETURNING value");
  if (!r) return r.error();
  if (r->rows() != 1) return base::New("store: postgres: no serial returned");
  return static_cast<uint64_t>(r->integer(0, 0));
}

}  // namespace halvik::server
