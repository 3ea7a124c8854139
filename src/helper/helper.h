// The service's single state object, shared by every control connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/event.h"
#include "base/result.h"
#include "base/waitgroup.h"
#include "helper/tunnel_engine.h"
#include "host/net_state.h"
#include "platform/host.h"
#include "telemetry/collector.h"
#include "telemetry/fields.h"
#include "tun/open.h"

namespace halvik::helper {

// What the helper is given rather than decides: the machine it changes and the values this
// build carries. Tests replace the host, the adapter and the engine with fakes, and the
// watchdog's periods with short ones.
struct settings {
  std::string dataDir;                   // the data folder
  std::shared_ptr<platform::Host> host;  // the host network the tunnel changes
  std::string operatorKey;               // verifies access keys and tokens
  std::string logKey;                    // the key the engine's telemetry is sealed to
  std::function<base::Result<tun::Opened>(const std::string& name, int mtu)> openTUN;
  engineStarter startEngine;
  std::chrono::milliseconds watchEvery{2000};         // the watchdog's wake period
  std::chrono::milliseconds noSessionLimit{30000};    // kill switch off: time without session
  core::Timing engineTiming;                          // the engine's periods and time-outs
};

// The settings of this build on this machine.
settings machineSettings();

struct helper {
  helper();  // with machineSettings()
  explicit helper(settings s);
  // Ends the watchdog and waits for every watchdog to finish.
  ~helper();

  const settings set;

  // Serialises every start and stop of the tunnel as a whole; taken before mu.
  std::mutex life;

  // Guards the tunnel fields below.
  std::mutex mu;
  std::shared_ptr<tunnelEngine> engine;  // the tunnel's engine; none without a tunnel
  std::shared_ptr<host::netState> net;   // the tunnel's host changes; none without a tunnel
  bool kill = false;                     // the kill switch of the tunnel last started
  telemetry::Fields info;                // the app's description and the network type
  int64_t run = 0;  // generation: incremented by every start and stop of the tunnel
  std::shared_ptr<base::Event> watchEnd;  // set to end the tunnel's watchdog at once

  // Set once during start-up, before the listener exists, and only read afterwards.
  std::shared_ptr<telemetry::Collector> logs;

  // Counts the running watchdogs, so that a test (or the process's end) can wait for them.
  std::shared_ptr<base::WaitGroup> watchers = std::make_shared<base::WaitGroup>();

  // The running engine, or none.
  std::shared_ptr<tunnelEngine> current();
};

}  // namespace halvik::helper
