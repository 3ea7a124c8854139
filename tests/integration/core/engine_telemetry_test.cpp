// The engine's telemetry: the statistics event's fields with and without a session, and which
// collector the engine records into.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/queue.h"
#include "base/rand.h"
#include "telemetry/collector.h"
#include "engine_rig.h"

namespace halvik::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A set lets a test compare all field names at once, so an unexpected extra field fails just as a
// missing one does.
std::set<std::string> names(const telemetry::Fields& f) {
  std::set<std::string> out;
  for (const auto& [k, v] : f) out.insert(k);
  return out;
}

// Reading through at() keeps a missing figure from passing for a zero.
uint64_t num(const telemetry::Fields& f, const std::string& k) { return f.at(k).get<uint64_t>(); }

TEST(EngineStats, WithoutASessionOnlyTheProcessFiguresAndDown) {
  eventLog log;
  Options o = optionsFor(configFor(refusingAddr(), randomKeys().Public, randomKeys()), log);
  // No session can come up at a refusing address, so each Dial below gives up after this short
  // wait and adds one to open_fail.
  o.Timing.SessionWait = 20ms;
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  EXPECT_FALSE((*e)->Dial("a:1"));
  EXPECT_FALSE((*e)->Dial("b:2"));
  // Keep this result: taking the fields also resets open_fail, so a second call no longer shows
  // the two failed dials.
  auto f = engineProbe::statsFields(**e);
  EXPECT_EQ(names(f), (std::set<std::string>{std::string(telemetry::kTaskCountField), "heap_mb",
                                             "open_fail", "state"}));
  EXPECT_EQ(f["state"], "down");
  EXPECT_EQ(num(f, "open_fail"), 2u);
  EXPECT_GE(f[std::string(telemetry::kTaskCountField)].get<int64_t>(), 2);
  EXPECT_EQ(num(engineProbe::statsFields(**e), "open_fail"), 0u) << "read and zeroed";
}

TEST(EngineStats, DifferencesPerSessionAndTotalsOfANewOne) {
  testServer server;
  eventLog log;
  auto e = Start(optionsFor(configFor(server.tcpAddr(), server.keys.Public, randomKeys()), log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  (void)engineProbe::statsFields(**e);  // the baseline
  auto st = (*e)->Dial("echo");
  ASSERT_TRUE(st);
  // 200,000 bytes are 195.3 KiB, which gives the bound of 195 in both directions.
  const std::string payload(200'000, 'x');
  ASSERT_EQ(echo(**st, payload), payload);
  auto moved = engineProbe::statsFields(**e);
  EXPECT_GE(num(moved, "kb_up"), 195u);
  EXPECT_GE(num(moved, "kb_down"), 195u);
  // The integer division 200000 / 16448 gives a minimum of 12 packets.
  EXPECT_GE(num(moved, "sent"), payload.size() / 16448);  // at most one 16 KiB packet each
  EXPECT_EQ(moved["streams"], 1);
  ASSERT_TRUE(moved["path_rtt"].contains("tcp"));
  EXPECT_GE(moved["path_rtt"]["tcp"].get<int64_t>(), 0);
  EXPECT_FALSE(moved.count("state"));

  auto idle = engineProbe::statsFields(**e);
  // If totals were repeated instead of differences, this would again be at least 195; the margin
  // allows for a little other traffic.
  EXPECT_LT(num(idle, "kb_up"), 20u) << "a second event counts from the first";

  // Holding the old session lets waitSession tell its successor apart by pointer, even if the old
  // one is still current for a moment.
  auto first = engineProbe::current(**e);
  server.only()->Close();
  auto next = engineProbe::waitSession(**e, 10s * kSlow, first);
  ASSERT_TRUE(next);
  // The new session may send packets at any time, so its counter is read on both sides of
  // statsFields and the reported figure must lie between.
  const uint64_t before = next->Stats().PacketsSent;
  auto fresh = engineProbe::statsFields(**e);
  const uint64_t after = next->Stats().PacketsSent;
  // Counted from the new session's start, not against the old session's figures.
  EXPECT_GE(num(fresh, "sent"), before);
  EXPECT_LE(num(fresh, "sent"), after);
  EXPECT_LT(num(fresh, "kb_up"), 195u);
}

struct tempDir {
  fs::path path = fs::temp_directory_path() /
                  ("halvik_engine_" + std::to_string(::getpid()) + "_" + std::to_string(base::FastRand64()));
  tempDir() { fs::create_directories(path); }
  ~tempDir() { fs::remove_all(path); }
  // Searches subdirectories too; a directory that cannot be opened counts as zero segments because
  // the error goes to ec.
  size_t segments() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(path, ec))
      if (f.path().extension() == ".seg") ++n;
    return n;
  }
};

TEST(EngineLogs, WithoutTheServicesCollectorTheEngineKeepsNoLogOfItsOwn) {
  struct {
    const char* name;
    bool ownLogs;
    bool segments;
  } cases[] = {{"service without a collector", false, false}, {"own collector asked for", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT returns only from this lambda, so a failure in one case still lets the next one run.
    [&] {
      // Declared first, so the directory is removed only after the local engine handle is gone.
      tempDir dir;
      eventLog log;
      Options o = optionsFor(configFor(refusingAddr(), randomKeys().Public, randomKeys()), log);
      o.DataDir = dir.path.string();
      o.LogPub = base::EncodeBase64URL(randomKeys().Public);
      o.OwnLogs = c.ownLogs;
      o.Timing.StatsMin = o.Timing.StatsMax = 50ms;
      auto e = Start(std::move(o));
      ASSERT_TRUE(e);
      // Two recorded events show that the engine was producing statistics in both cases, so
      // missing segments cannot be blamed on an idle engine.
      ASSERT_TRUE(log.await("stats", 2, 5s));
      (*e)->Stop();
      EXPECT_EQ(dir.segments() > 0, c.segments);
    }();
  }
}

// A log ingest that stores nothing: it counts the records of each upload and confirms them.
struct countingIngest {
  base::Queue<size_t> uploads{16};
  bool serve(const std::shared_ptr<session::Stream>& st) {
    // Returning false leaves any other stream to the server's own echo handling.
    if (st->Dest() != "halvik:logs") return false;
    std::vector<uint8_t> all, buf(64 << 10);
    for (;;) {
      auto r = st->Read(buf);
      if (r.n == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    }
    // Skips the first line, then walks records of a two-byte big-endian length and a body: length
    // bytes 1 and 2 mean 258, so the position moves by 260. Without a newline the position starts
    // past the end and the count stays 0.
    size_t at = std::find(all.begin(), all.end(), '\n') - all.begin() + 1, records = 0;
    while (at + 2 <= all.size()) {
      at += 2 + ((size_t{all[at]} << 8) | all[at + 1]);
      ++records;
    }
    const std::string reply = "ok " + std::to_string(records) + "\n";
    st->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    st->CloseWrite();
    uploads.TryPush(records);
    return true;
  }
};

TEST(EngineUpload, ANewSessionAndAReportEachSendTheLogSoonAfter) {
  // Must outlive the server, whose stream handler holds a reference to it.
  countingIngest ingest;
  testServer server({}, [&](const std::shared_ptr<session::Stream>& st) { return ingest.serve(st); });
  tempDir dir;
  auto logs = telemetry::Open(dir.path.string(), randomKeys().Public);
  ASSERT_TRUE(logs);
  (*logs)->SetEnabled(true);
  eventLog log;
  Options o = optionsFor(configFor(server.tcpAddr(), server.keys.Public, randomKeys()), log);
  o.Logs = *logs;
  o.Timing.UploadDelay = 200ms;
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  // Uses the time stored with the event, since await may notice it later and make the measured
  // delay look too short.
  const base::Time up = log.of("session_up")[0].at;
  auto first = ingest.uploads.PopUntil(base::Now() + 5s * kSlow);
  ASSERT_TRUE(first);
  EXPECT_GE(base::Now() - up, 200ms) << "uploaded before the delay after the signal";
  EXPECT_GE(*first, 2u);  // "start" and "session_up" at least

  // Taken before Report, so the measured time covers the full delay.
  const base::Time reported = base::Now();
  (*e)->Report("it broke");
  auto second = ingest.uploads.PopUntil(base::Now() + 5s * kSlow);
  ASSERT_TRUE(second);
  EXPECT_GE(base::Now() - reported, 200ms);
  EXPECT_GE(*second, 1u);  // the report
}

}  // namespace
}  // namespace halvik::core
