// The store's behaviour on both backends from one set of cases: SQLite in a file and
// PostgreSQL in a server started for the test. Subscriptions, devices in order, registration
// within the device limit, referrals and emergency configs claimed once, serials, the schema
// version, and writes that decide a limit raced between two connections (two servers).
#include "server/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/postgres_server.h"

namespace halvik::server {
namespace {

namespace fs = std::filesystem;

// Runs one set of cases through the store interface, with the database string deciding the
// backend: a file path for SQLite, a connection string for PostgreSQL. The fixture gives each test
// a fresh database and its open store, and rawSQL works on the same database over a connection of
// its own. Devices are named by small numbers: a key is one byte repeated, so key[0] gives the
// number back. Plain writes return an error that tests true on failure, hence ASSERT_FALSE for
// success. The race tests open a second store on the same database and use one from each thread.
crypto::Key keyOf(uint8_t fill) {
  crypto::Key k{};
  k.fill(fill);
  return k;
}

// A plain subscription: a 16-byte secret, a volume of -1, which means no limit, and both flags,
// logged out and emergency used, off.
subscription sub(const std::string& name, int64_t expires = 1000) {
  return {name, std::vector<uint8_t>(16, 3), expires, -1, false, false};
}

// Runs one statement with no parameters straight on the database, beside the store.
void rawSQL(const std::string& db, const std::string& sql) {
  if (store::IsPostgres(db)) {
    // The connection is not checked by itself: a statement on a failed one does not give either
    // accepted status, so the expectation below reports it.
    PGconn* c = PQconnectdb(db.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    return;
  }
  sqlite3* c = nullptr;
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  // sqlite3_exec runs all statements in the string, which the old-schema test relies on to build
  // its tables in one call.
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_close(c);
}

// The parameter picks the backend. While a test runs, db names its database and st is the open
// store; dir stays empty for PostgreSQL, which is how TearDown knows there is no folder to remove.
class StoreBackends : public ::testing::TestWithParam<const char*> {
 protected:
  // One PostgreSQL server is shared by the whole suite, so tests are kept apart by taking a new
  // database each, not by restarting it.
  static void SetUpTestSuite() { pg = new testing::postgresServer; }
  static void TearDownTestSuite() {
    delete pg;
    pg = nullptr;
  }

  void SetUp() override {
    if (std::string(GetParam()) == "postgres") {
      db = pg->newDatabase();
      // An empty name means no server is available. The skip ends SetUp before st is set, and
      // TearDown still runs, so it has to cope with a null store.
      if (db.empty()) GTEST_SKIP() << pg->unavailable();
    } else {
      dir = fs::temp_directory_path() / ("halvik_store_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::remove_all(dir);
      // The name of a parameterized test contains a slash, as in ANewerSchemaIsRefused/sqlite, so
      // this path is two levels deep and needs create_directories.
      fs::create_directories(dir);
      db = (dir / "db.sqlite").string();
    }
    auto s = store::Open(db);
    ASSERT_TRUE(s.ok()) << s.error().text();
    st = std::move(*s);
  }
  void TearDown() override {
    // The store goes first, so its database file is closed before the folder is deleted.
    st.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  // The version stored in the database, set behind the store's back.
  void setSchemaVersion(int64_t v) {
    // SQLite keeps the version in the database's user_version field, PostgreSQL in a table of its
    // own.
    if (store::IsPostgres(db))
      rawSQL(db, "UPDATE schema_version SET version = " + std::to_string(v));
    else
      rawSQL(db, "PRAGMA user_version = " + std::to_string(v));
  }

  static testing::postgresServer* pg;
  fs::path dir;
  std::string db;
  std::unique_ptr<store> st;
};
testing::postgresServer* StoreBackends::pg = nullptr;

TEST_P(StoreBackends, SubscriptionsRoundTripAndExtend) {
  subscription a{"alice", {1, 2, 0, 255}, 5000, 300, true, true};
  ASSERT_FALSE(st->addSubscription(a));
  EXPECT_TRUE(st->addSubscription(sub("alice"))) << "a second subscription of one name";
  auto got = st->findSubscription("alice");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->secret, a.secret);  // bytes with a zero inside survive
  EXPECT_EQ(got->expires, 5000);
  EXPECT_EQ(got->volumeMB, 300);
  EXPECT_TRUE(got->loggedOut);
  EXPECT_TRUE(got->emergencyUsed);
  EXPECT_FALSE(st->findSubscription("bob").has_value());
  // The quotes must be matched as part of the name; pasted into the SQL, this condition would hold
  // for every row and find alice.
  EXPECT_FALSE(st->findSubscription("alice' OR '1'='1").has_value());
  ASSERT_FALSE(st->extendSubscription("alice", 86400));
  // The extension is in seconds and counts from the stored expiry, not from the current time: 5000
  // + 86400 = 91400.
  EXPECT_EQ(st->findSubscription("alice")->expires, 5000 + 86400);
}

TEST_P(StoreBackends, DevicesKeepTheirOrderWhenRefreshedAndMove) {
  ASSERT_FALSE(st->putDevice({keyOf(1), "alice", "pixel", "android", 10}));
  ASSERT_FALSE(st->putDevice({keyOf(2), "alice", "mac", "macos", 20}));
  ASSERT_FALSE(st->putDevice({keyOf(1), "alice", "pixel 8", "android", 30}));  // refresh keeps its place
  auto list = st->devices("alice");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, keyOf(1));
  EXPECT_EQ(list[0].model, "pixel 8");
  EXPECT_EQ(list[0].last, 30);
  EXPECT_EQ(list[1].key, keyOf(2));

  // A key belongs to one subscription at a time, so storing it under bob takes it away from alice.
  ASSERT_FALSE(st->putDevice({keyOf(2), "bob", "mac", "macos", 40}));
  EXPECT_EQ(st->devices("alice").size(), 1u);
  EXPECT_EQ(st->findDevice(keyOf(2))->sub, "bob");
  // Naming the wrong owner is not an error; the call succeeds and removes nothing.
  ASSERT_FALSE(st->removeDevice("alice", keyOf(2)));  // not alice's: stays
  EXPECT_TRUE(st->findDevice(keyOf(2)).has_value());
  ASSERT_FALSE(st->removeDevice("bob", keyOf(2)));
  EXPECT_FALSE(st->findDevice(keyOf(2)).has_value());
}

TEST_P(StoreBackends, RegistrationHoldsTheDeviceLimit) {
  ASSERT_FALSE(st->addSubscription(sub("alice")));
  struct step {
    const char* what;
    uint8_t key;
    std::optional<uint8_t> replace;
    bool taken;
    std::vector<uint8_t> after;  // alice's devices afterwards, oldest first
  };
  // Each step starts from the devices the one before left, so the order matters. With a limit of
  // 2, key 3 is refused while {1, 2} hold both places, and also when it offers key 9, which frees
  // none. Offering key 1 frees a place, and 3 joins at the end: {2, 3}.
  const step steps[] = {
      {"first device", 1, std::nullopt, true, {1}},
      {"second device", 2, std::nullopt, true, {1, 2}},
      {"third over the limit", 3, std::nullopt, false, {1, 2}},
      {"a known device refreshes when full", 1, std::nullopt, true, {1, 2}},
      {"replacing a device that is not hers", 3, 9, false, {1, 2}},
      {"replacing the oldest", 3, 1, true, {2, 3}},
      {"a known device ignores its replace", 2, 3, true, {2, 3}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    std::optional<crypto::Key> replace;
    if (s.replace) replace = keyOf(*s.replace);
    auto r = st->registerDevice({keyOf(s.key), "alice", "m", "p", 100}, 2, replace);
    // Reports and moves on instead of asserting, so the result is not read without a value and the
    // remaining steps still run.
    if (!r.ok()) {
      ADD_FAILURE() << r.error().text();
      continue;
    }
    EXPECT_EQ(r->taken, s.taken);
    // A refusal comes with the devices that hold the places.
    if (!s.taken) EXPECT_EQ(r->devices.size(), 2u);
    std::vector<uint8_t> after;
    for (const auto& d : st->devices("alice")) after.push_back(d.key[0]);
    EXPECT_EQ(after, s.after);
  }
}

TEST_P(StoreBackends, AFullSubscriptionKeepsTheDeviceItWouldReplace) {
  ASSERT_FALSE(st->addSubscription(sub("alice")));
  // putDevice takes no limit, which is how the subscription gets past two devices here.
  for (uint8_t k : {1, 2, 3}) ASSERT_FALSE(st->putDevice({keyOf(k), "alice", "", "", 1}));
  // Three devices against a limit of two: giving one up still leaves no place.
  auto r = st->registerDevice({keyOf(4), "alice", "", "", 2}, 2, keyOf(1));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->taken);
  // Removal and registration stand or fall together: 3 - 1 + 1 is still above 2, so device 1 must
  // not be gone after the refusal.
  EXPECT_TRUE(st->findDevice(keyOf(1)).has_value());
  EXPECT_EQ(st->devices("alice").size(), 3u);
}

TEST_P(StoreBackends, EmergencyAndReferralsAreTakenOnce) {
  ASSERT_FALSE(st->addSubscription(sub("alice", 1000)));
  ASSERT_FALSE(st->addSubscription(sub("bob")));
  auto first = st->takeEmergency("alice");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  // Already used and unknown subscription both give a successful result holding false, not an
  // error.
  EXPECT_FALSE(*st->takeEmergency("alice"));
  EXPECT_FALSE(*st->takeEmergency("nobody"));

  auto id = st->addReferral("alice", "bob", 7);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_FALSE(st->claimReferral("alice", *id).ok()) << "bob has no device yet";
  ASSERT_FALSE(st->putDevice({keyOf(5), "bob", "", "", 1}));
  EXPECT_FALSE(st->claimReferral("bob", *id).ok()) << "only the referrer claims";
  auto claimed = st->claimReferral("alice", *id);
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  EXPECT_EQ(claimed->rewardDays, 7);
  EXPECT_TRUE(claimed->claimed);
  // The reward is added to the referrer's expiry in seconds: 1000 + 7 * 86400 = 605800. The
  // refused second claim below must leave that figure alone.
  EXPECT_EQ(st->findSubscription("alice")->expires, 1000 + 7 * 86400);
  auto again = st->claimReferral("alice", *id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "referral " + std::to_string(*id) + " cannot be claimed");
  EXPECT_EQ(st->findSubscription("alice")->expires, 1000 + 7 * 86400);
  auto list = st->referrals("alice");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].claimed);
  EXPECT_EQ(list[0].invited, "bob");
}

TEST_P(StoreBackends, SerialsAndDataSurviveAReopen) {
  EXPECT_EQ(*st->nextSerial(), 1u);
  EXPECT_EQ(*st->nextSerial(), 2u);
  ASSERT_FALSE(st->addSubscription(sub("alice")));
  // Closes the first store, so the values read next can come only from the database.
  st.reset();
  auto again = store::Open(db);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*(*again)->nextSerial(), 3u);
  EXPECT_TRUE((*again)->findSubscription("alice").has_value());
}

TEST_P(StoreBackends, ANewerSchemaIsRefused) {
  st.reset();
  setSchemaVersion(store::kSchemaVersion + 1);
  auto s = store::Open(db);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("newer than this server's"), std::string::npos) << s.error().text();
  // With the version put back the same database opens, so the refused attempt did no lasting harm
  // to it.
  setSchemaVersion(store::kSchemaVersion);
  EXPECT_TRUE(store::Open(db).ok());
}

// Two connections, as two servers have, race for what only one may get; every round starts
// with a fresh subscription.
TEST_P(StoreBackends, LimitsHoldBetweenTwoServers) {
  auto other = store::Open(db);
  ASSERT_TRUE(other.ok()) << other.error().text();
  store* servers[2] = {st.get(), other->get()};
  // Indexed by round. The claim attempt captures this vector by reference, so it sees the ids
  // refilled for the race at hand.
  std::vector<int64_t> ids;  // the referral of each round
  struct race {
    const char* what;
    std::function<bool(store&, int round, int who)> attempt;  // true: this one won
  };
  const race races[] = {
      {"the last device place",
       [](store& s, int round, int who) {
         // The two sides bring different keys, 10 and 11, for a limit of one. With the same key
         // the second would count as a refresh and both would be taken.
         auto r = s.registerDevice({keyOf(uint8_t(10 + who)), "r" + std::to_string(round), "", "", 1}, 1,
                                   std::nullopt);
         return r.ok() && r->taken;
       }},
      {"a referral claim",
       [&ids](store& s, int round, int) { return s.claimReferral("r" + std::to_string(round), ids[size_t(round)]).ok(); }},
      {"an emergency config",
       [](store& s, int round, int) {
         auto r = s.takeEmergency("r" + std::to_string(round));
         return r.ok() && *r;
       }},
  };
  constexpr int kRounds = 50;
  for (const race& r : races) {
    SCOPED_TRACE(r.what);
    rawSQL(db, "DELETE FROM devices");
    rawSQL(db, "DELETE FROM referrals");
    rawSQL(db, "DELETE FROM subscriptions");
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "r" + std::to_string(round);
      EXPECT_FALSE(st->addSubscription(sub(name)));
      // A referral can be claimed only once the invited subscription has a device, so each round
      // gets one. Keys 100 to 149 stay clear of the racers' 10 and 11.
      EXPECT_FALSE(st->putDevice({keyOf(uint8_t(100 + round)), "invited" + name, "", "", 1}));
    }
    ids.clear();
    for (int round = 0; round < kRounds; ++round) {
      auto id = st->addReferral("r" + std::to_string(round), "invitedr" + std::to_string(round), 1);
      // A failed insert still adds an entry, which keeps ids lined up with the rounds.
      ids.push_back(id.ok() ? *id : -1);
    }
    int twoWinners = 0, noWinner = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> go{0};
      bool won[2] = {false, false};
      auto attempt = [&](int who) {
        // Each thread counts itself in and spins until both have, so the two attempts start as
        // close together as possible.
        go.fetch_add(1);
        while (go.load() < 2) {
        }
        won[who] = r.attempt(*servers[who], round, who);
      };
      std::thread a(attempt, 0), b(attempt, 1);
      a.join();
      b.join();
      // Each thread wrote only its own element, and both are joined, so the flags can be read
      // without a lock. A true condition adds one.
      twoWinners += won[0] && won[1];
      noWinner += !won[0] && !won[1];
    }
    EXPECT_EQ(twoWinners, 0);
    // Without this check, a store that refused both sides every time would pass.
    EXPECT_EQ(noWinner, 0);
  }
}

TEST_P(StoreBackends, UsageCountsAgainstTheVolume) {
  // A volume of 10 MB is 10,000,000 bytes here. The two devices use 4,000,000 + 5,500,000 =
  // 9,500,000, leaving 500,000, which rounds up to 1 MB.
  ASSERT_FALSE(st->addSubscription({"alice", {1}, 1000, 10, false, false}));
  ASSERT_FALSE(st->addSubscription({"bob", {1}, 1000, -1, false, false}));
  ASSERT_FALSE(st->putDevice({keyOf(1), "alice", "", "", 1}));
  ASSERT_FALSE(st->putDevice({keyOf(2), "alice", "", "", 1}));
  ASSERT_FALSE(st->putDevice({keyOf(3), "bob", "", "", 1}));
  ASSERT_FALSE(st->addUsage(keyOf(1), 4'000'000, 50));
  ASSERT_FALSE(st->addUsage(keyOf(2), 5'500'000, 60));
  ASSERT_FALSE(st->addUsage(keyOf(3), 123, 70));
  EXPECT_FALSE(st->addUsage(keyOf(9), 5, 70)) << "a key without a device counts nowhere";
  auto alice = *st->findSubscription("alice");
  EXPECT_EQ(alice.usedBytes, 9'500'000);
  EXPECT_EQ(volumeLeftMB(alice), 1);  // half a megabyte left shows as one
  EXPECT_FALSE(pastVolume(alice));
  auto devs = st->devices("alice");
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].bytes, 4'000'000);
  EXPECT_EQ(devs[0].seen, 50);
  EXPECT_EQ(devs[1].bytes, 5'500'000);
  // Brings the total to exactly 10,000,000: reaching the volume already counts as past it, with
  // nothing left.
  ASSERT_FALSE(st->addUsage(keyOf(2), 500'000, 80));
  alice = *st->findSubscription("alice");
  EXPECT_EQ(volumeLeftMB(alice), 0);
  EXPECT_TRUE(pastVolume(alice));
  EXPECT_FALSE(pastVolume(*st->findSubscription("bob")));
  // -1 is passed through as no limit, not worked out as a remainder, although bob has used 123
  // bytes.
  EXPECT_EQ(volumeLeftMB(*st->findSubscription("bob")), -1);
  auto all = st->subscriptions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "alice");
  EXPECT_EQ(all[1].usedBytes, 123);
}

TEST_P(StoreBackends, RevocationsAreKeptAndListedInOrder) {
  // revokedAfter moves the mark past what it returned, so repeating the call with the same
  // variable gives only newer entries.
  int64_t mark = 0;
  EXPECT_TRUE(st->revokedAfter(mark)->empty());
  EXPECT_FALSE(st->isRevoked(keyOf(1)));
  ASSERT_FALSE(st->revoke(keyOf(1), 10));
  ASSERT_FALSE(st->revoke(keyOf(2), 11));
  ASSERT_FALSE(st->revoke(keyOf(1), 12));  // again: no second entry
  EXPECT_TRUE(st->isRevoked(keyOf(1)));
  auto first = st->revokedAfter(mark);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, (std::vector<crypto::Key>{keyOf(1), keyOf(2)}));
  EXPECT_TRUE(st->revokedAfter(mark)->empty()) << "nothing new after the mark";
  ASSERT_FALSE(st->revoke(keyOf(3), 13));
  EXPECT_EQ(*st->revokedAfter(mark), std::vector<crypto::Key>{keyOf(3)});
}

// Two servers add what their sessions carried at the same moments: no addition is lost.
TEST_P(StoreBackends, UsageFromTwoServersAddsUp) {
  auto other = store::Open(db);
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_FALSE(st->addSubscription(sub("alice")));
  ASSERT_FALSE(st->putDevice({keyOf(1), "alice", "", "", 1}));
  ASSERT_FALSE(st->putDevice({keyOf(2), "alice", "", "", 1}));
  constexpr int kAdds = 100;
  std::atomic<int> failed{0};
  // The threads use different devices of one subscription, so what they contend for is the
  // subscription's total. Reading it and writing back a sum in separate steps could lose
  // additions; all must arrive, 2 * 100 * 1000 = 200,000 bytes.
  auto count = [&](store* s, uint8_t key) {
    for (int i = 0; i < kAdds; ++i)
      if (s->addUsage(keyOf(key), 1000, i)) failed.fetch_add(1);
  };
  std::thread a(count, st.get(), 1), b(count, other->get(), 2);
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(st->findSubscription("alice")->usedBytes, 2 * kAdds * 1000);
}

// The values are the strings SetUp compares with, and the lambda makes them the suffix of each
// test's name.
INSTANTIATE_TEST_SUITE_P(Backends, StoreBackends, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

// A database written before the schema carried a version opens unchanged, with its rows.
TEST(SqliteStore, OpensADatabaseWrittenBeforeVersions) {
  const fs::path dir = fs::temp_directory_path() / ("halvik_store_old_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "db.sqlite").string();
  // The devices table has no columns for usage, and no version is set, so user_version stays at
  // SQLite's default of 0.
  rawSQL(db,
         "CREATE TABLE subscriptions (name TEXT PRIMARY KEY, secret BLOB NOT NULL, expires INTEGER NOT "
         "NULL, volume_mb INTEGER NOT NULL, logged_out INTEGER NOT NULL DEFAULT 0, emergency_used INTEGER "
         "NOT NULL DEFAULT 0);"
         "CREATE TABLE devices (key BLOB PRIMARY KEY, sub TEXT NOT NULL, model TEXT NOT NULL, platform "
         "TEXT NOT NULL, last INTEGER NOT NULL, seq INTEGER NOT NULL);"
         "CREATE TABLE referrals (id INTEGER PRIMARY KEY AUTOINCREMENT, referrer TEXT NOT NULL, invited "
         "TEXT NOT NULL, reward_days INTEGER NOT NULL, claimed INTEGER NOT NULL DEFAULT 0);"
         "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
         "INSERT INTO subscriptions VALUES ('alice', x'0102', 99, 5, 0, 1);"
         "INSERT INTO counters VALUES ('serial', 41);");
  {
    // The block closes the store before the database is read again through a separate connection.
    auto s = store::Open(db);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto a = (*s)->findSubscription("alice");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->secret, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(a->emergencyUsed);
    // The counter row holds the last serial given out, so 41 is followed by 42.
    EXPECT_EQ(*(*s)->nextSerial(), 42u);
  }
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  // Opening must also have stamped the file with the current version.
  EXPECT_EQ(sqlite3_column_int64(q, 0), store::kSchemaVersion);
  // The statement has to be finalized first; sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(q);
  sqlite3_close(c);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvik::server
