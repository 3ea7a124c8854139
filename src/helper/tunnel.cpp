/*
 * Runs one tunnel at a time on fields shared through helper. start parses the request, takes the
 * old tunnel down, starts the engine, opens the adapter, changes the host and then publishes the
 * result under a new generation number. stop and the watchdog both end in stopLocked, which moves
 * the fields out under h.mu and stops the engine only after releasing it. A watchdog whose number
 * no longer equals h.run gives up. stopLocked expects h.life to be held and h.mu to be free.
 */
#include "helper/tunnel.h"

#include <optional>

#include "base/detached_thread.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "base/time.h"
#include "core/config.h"
#include "host/state_file.h"

namespace halvik::helper {

namespace {

constexpr const char* kAdapterName = "Halvik";
constexpr int kMTU = 1500;

void watch(helper& h, int64_t generation, std::shared_ptr<base::Event> end);

// The tear-down, with life held. With onlyGeneration set, it acts only while that generation is
// still the current one: a watchdog never takes down a tunnel newer than its own.
void stopLocked(helper& h, std::string_view reason, std::optional<int64_t> onlyGeneration = {}) {
  std::shared_ptr<tunnelEngine> engine;
  std::shared_ptr<host::netState> net;
  {
    std::lock_guard lock(h.mu);
    if (onlyGeneration && *onlyGeneration != h.run) return;
    engine = std::move(h.engine);
    net = std::move(h.net);
    h.engine.reset();
    h.net.reset();
    // Makes older watchdogs stale. From h.run 0, start's own restart stop gives 1 and the new
    // tunnel gets 2; a later stop gives 3, so the watchdog holding 2 no longer matches.
    h.run++;
    if (h.watchEnd) h.watchEnd->Set();
    h.watchEnd.reset();
  }
  if (!engine) return;
  engine->Stop();
  host::down(net);
  base::Logf("down ({})", reason);
}

// Starts the watchdog of generation in a thread of its own, counted in h.watchers.
void startWatch(helper& h, int64_t generation, std::shared_ptr<base::Event> end) {
  // Counted before the thread exists, so the count cannot miss a running watchdog; if the thread
  // fails to start, the count is taken back below.
  h.watchers->Add();
  base::Error err = base::StartDetached([&h, generation, end = std::move(end), watchers = h.watchers] {
    base::NameThread("watch");
    watch(h, generation, end);
    watchers->Done();
  });
  if (err) {
    h.watchers->Done();
    base::Logf("watchdog: {}", err);
  }
}

void watch(helper& h, int64_t generation, std::shared_ptr<base::Event> end) {
  std::optional<base::Time> noSessionSince;
  for (;;) {
    if (end->WaitUntil(base::Now() + h.set.watchEvery)) return;
    std::shared_ptr<tunnelEngine> engine;
    std::shared_ptr<host::netState> net;
    bool kill;
    {
      std::lock_guard lock(h.mu);
      if (h.run != generation || !h.engine) return;
      // These copies keep both objects alive if a stop empties the fields meanwhile; a refresh
      // after down returns false and changes nothing.
      engine = h.engine;
      net = h.net;
      kill = h.kill;
    }
    if (net && net->refresh()) engine->NetworkChanged();
    if (engine->Status().State == "on") {
      noSessionSince.reset();
    } else if (!noSessionSince) {
      noSessionSince = base::Now();
    }
    // A single "on" restarts the clock. With a limit of 30 s and no session since second 100, a
    // check at 130 goes on and one at 131 stops the tunnel.
    if (!kill && noSessionSince && base::Now() - *noSessionSince > h.set.noSessionLimit) {
      // Waiting for life can last through a whole restart, so the generation is checked again
      // before the event is logged.
      std::lock_guard life(h.life);
      {
        std::lock_guard lock(h.mu);
        if (h.run != generation) return;
      }
      if (h.logs) h.logs->Event("kill_switch_off_stop", {});
      stopLocked(h, kStopNoSession, generation);
      return;
    }
  }
}

}  // namespace

base::Error start(helper& h, const request& r) {
  auto config = core::ParseConfig(r.URI);
  if (!config.ok()) return config.error();

  std::lock_guard life(h.life);
  stopLocked(h, kStopRestart);
  std::lock_guard lock(h.mu);

  if (h.logs) {
    h.info["net"] = host::netType(*h.set.host);
    h.logs->SetInfo(h.info);
  }
  core::Options o;
  o.Config = *config;
  o.Transports = r.Transports;
  o.DataDir = h.set.dataDir;
  o.LogPub = h.set.logKey;
  o.Logs = h.logs;  // without the service's collector the engine records nothing
  o.OwnLogs = false;
  o.IranDirect = false;  // the bypass is made by host routes
  o.Model = r.Device;
  o.Platform = r.Device.empty() ? "" : "windows";
  o.Place = r.Place;
  o.Logf = [](const std::string& line) { base::LogLine(line); };
  o.Timing = h.set.engineTiming;

  auto engine = h.set.startEngine(std::move(o));
  if (!engine.ok()) return engine.error();
  auto adapter = h.set.openTUN(kAdapterName, kMTU);
  if (!adapter.ok()) {
    (*engine)->Stop();
    return adapter.error();
  }
  if (base::Error err = (*engine)->ServeTUN(adapter->device, kMTU)) {
    (*engine)->Stop();
    adapter->device->Close();
    return err;
  }
  auto up = host::up(h.set.host, host::StatePath(h.set.dataDir), adapter->name, r.IranDirect);
  if (up.err) {
    (*engine)->Stop();  // closes the bridge and with it the adapter
    adapter->device->Close();
    // up.net is empty when the adapter was not found, which host::down accepts.
    host::down(up.net);
    return up.err;
  }

  h.engine = std::move(*engine);
  h.net = std::move(up.net);
  h.kill = r.Kill;
  const int64_t generation = ++h.run;
  h.watchEnd = std::make_shared<base::Event>();
  startWatch(h, generation, h.watchEnd);
  base::Logf("up on {} over {}", adapter->name, config->Transports);
  return {};
}

void stop(helper& h, std::string_view reason) {
  std::lock_guard life(h.life);
  stopLocked(h, reason);
}

}  // namespace halvik::helper
