// The Engine: one connection to the operator's server. It keeps one session up (racing every
// transport, redialling with back-off), hands the packet bridge its streams, answers status,
// carries the named requests and runs the statistics and log-upload tasks.
//
// Tasks: keep (the session keeper), statsLoop and uploadLoop, plus detached tasks started with
// spawn; every one holds a reference to the engine and is counted, and Stop returns only after
// all of them have ended. Lock order: the engine's mu, then the session's internals; no engine
// lock is taken from inside a session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/socket.h"
#include "base/time.h"
#include "base/waitgroup.h"
#include "core/config.h"
#include "core/devices_full.h"
#include "crypto/keys.h"
#include "session/config.h"
#include "session/dial.h"
#include "session/session.h"
#include "session/stats.h"
#include "session/stream.h"
#include "telemetry/fields.h"
#include "transport/transport.h"

namespace halvik::telemetry {
class Collector;
}
namespace halvik::tun {
class Device;
class Stack;
}  // namespace halvik::tun

namespace halvik::core {

// Durations the engine waits for; the defaults are the production values. Tests shorten them.
struct Timing {
  base::Duration BackoffUnit = std::chrono::seconds(1);  // back-off base: 2^min(n,5) units, at most 15
  base::Duration SessionWait = std::chrono::seconds(10);  // how long Dial waits for a session
  base::Duration PlaceTimeout = std::chrono::seconds(10);
  base::Duration RequestTimeout = std::chrono::seconds(20);  // the other named requests
  base::Duration StatsMin = std::chrono::seconds(45);  // statistics period, drawn in [min, max]
  base::Duration StatsMax = std::chrono::seconds(74);
  base::Duration UploadMin = std::chrono::seconds(120);  // upload period, drawn in [min, max]
  base::Duration UploadMax = std::chrono::seconds(239);
  base::Duration UploadDelay = std::chrono::seconds(3);  // after an upload signal
};

struct Options {
  core::Config Config;     // the connection config, already parsed
  std::string Transports;  // replaces Config.Transports for dialling when not empty
  // Folder of the crash file and, with OwnLogs, of the engine's own collector.
  std::string DataDir;
  std::string LogPub;  // log key used when the config has none
  // A collector the caller opened; none means the engine records no events unless OwnLogs.
  std::shared_ptr<telemetry::Collector> Logs;
  // Without Logs: open a collector of the engine's own in DataDir and switch it on. The service
  // leaves this off, so that an engine never records what the service does not.
  bool OwnLogs = false;
  bool IranDirect = false;  // traffic to Iranian ranges leaves the machine directly
  std::optional<transport::Fake> Fake;  // replaces the config's FakeSNI and FakeTTL
  std::string Model;     // device model given when registering
  std::string Platform;  // platform name given when registering
  std::string Place;     // exit place asked of the server at the start of every session
  std::function<void(const std::string& line)> Logf;  // absent drops the lines
  // The packet bridge's plain dial outside the tunnel; absent means transport::DialDirect.
  std::function<base::Result<base::Socket>(std::string_view network, std::string_view address)>
      DialDirect;
  // Also given every event the engine records, collector or not (an observer, such as a test).
  std::function<void(const std::string& kind, const telemetry::Fields& fields)> OnEvent;
  core::Timing Timing;
};

struct PathStatus {
  std::string Transport;  // "t": the path's label
  int64_t RTT = 0;        // "rtt": smoothed RTT in whole milliseconds
};

struct Status {
  std::string State;  // "state"
  int64_t Since = 0;  // "since": milliseconds since 1970
  std::string Name;   // "name"
  std::optional<std::vector<PathStatus>> Paths;  // "paths": null without a session or path
  uint64_t Up = 0;    // "up"
  uint64_t Down = 0;  // "down"
  std::string Err;    // "err": omitted when empty

  // The JSON object, members in the order above.
  base::OrderedJSON JSON() const;
};

class Engine;

// The crash file in the data folder, the most of it that the "crash" event carries, and the
// event's "state": the process that crashed.
inline constexpr std::string_view kCrashFile = "crash.txt";
inline constexpr size_t kCrashReportMax = 6000;
inline constexpr std::string_view kCrashOrigin = "halvik-helper";

// The bridge's Direct rule: ports 5228 to 5230 always, and with iranDirect the Iranian ranges.
bool directRoute(bool iranDirect, const base::IPAddr& addr, uint16_t port);

// Starts an engine: builds its dial list and keys, opens telemetry and starts its tasks.
base::Result<std::shared_ptr<Engine>> Start(Options o);

// Opens the telemetry collector in dir with key, or fallback when key is empty. The collector
// comes back disabled.
base::Result<std::shared_ptr<telemetry::Collector>> OpenLogs(const std::string& dir,
                                                            const std::string& key,
                                                            const std::string& fallback);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct token {};  // only Start constructs engines
  Engine(token, Options o);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends the engine; returns once every task it started has ended. Call last; a later call
  // waits for the first and does nothing else.
  void Stop();
  core::Status Status();
  base::Error UpdateConfig(const core::Config& c);
  void NetworkChanged();
  // Starts the packet bridge on a TUN device; at most once, after Start.
  base::Error ServeTUN(std::shared_ptr<halvik::tun::Device> dev, int mtu);
  // Opens a stream of the current session, waiting up to Timing.SessionWait for one.
  base::Result<std::shared_ptr<halvik::session::Stream>> Dial(const std::string& destination);
  // Records a "report" event with the note and wakes the log upload.
  void Report(const std::string& note);

  // Named requests to the server; each answer is the server's bytes as received.
  void SetPlace(const std::string& place);
  base::Result<std::string> LatestVersion(const std::string& appVersion);
  base::Result<std::string> Account();
  base::Result<std::string> Places();
  base::Result<std::string> Referrals();
  base::Result<std::string> ClaimReferral(int64_t id);
  // The new token's text, or a DevicesFull error.
  base::Result<std::string> RegisterReplacing(const std::string& replace, const core::Config& c);
  base::Result<std::string> Emergency();
  bool WantsRegister(const core::Config& c);

 private:
  friend base::Result<std::shared_ptr<Engine>> Start(Options o);
  friend struct engineProbe;  // tests

  void stopTasks();

  // Session keeping (keep.cpp, engine.cpp).
  void keep();
  // Makes s current; false (s not taken) once stopping or when the place has changed since
  // placeSent was asked for.
  bool setSession(const std::shared_ptr<halvik::session::Session>& s, int64_t version,
                  const std::string& placeSent);
  void lost(const std::shared_ptr<halvik::session::Session>& s);
  void setErr(const base::Error& err);
  base::Result<std::shared_ptr<halvik::session::Session>> session(base::Duration timeout);
  void onPath(const std::string& label, bool up, const base::Error& err);
  void kickUpload() { upload.Put(); }
  base::Duration backoff(int failures) const;

  // Telemetry (telemetry.cpp, stats.cpp, upload.cpp, crash files): events go nowhere without a
  // collector.
  void openTelemetry();
  void event(const std::string& kind, const telemetry::Fields& fields);
  void statsLoop();
  // One statistics event's fields; remembers the session and counters it compared against.
  telemetry::Fields statsFields();
  base::Duration statsPeriod() const;
  base::Duration uploadPeriod() const;
  void uploadLoop();
  void catchCrashes();

  // Named requests (named*.cpp).
  base::Result<std::string> ask(const std::string& name, const std::string& body);
  // Runs the place exchange on a session that is not yet current; returns the place it asked
  // for (empty when none). Never fails.
  std::string sendPlace(const std::shared_ptr<halvik::session::Session>& s);
  bool sameKey(const core::Config& c);
  static base::Error registerError(const base::Error& err);

  // Starts a task counted in wg that holds a reference to the engine; false once stopping.
  bool spawn(std::function<void()> fn);
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    o.Logf(fmt::format(f, std::forward<A>(args)...));
  }

  // Closed when a session becomes current; `replaced` is set when lost swaps in a fresh one.
  struct readySignal {
    base::Event up;
    base::Event replaced;
  };

  // Set by Start, then fixed (o.Config and o.Place change only under mu).
  Options o;
  crypto::KeyPair static_;
  crypto::Key spub{};
  halvik::session::Config scfg;
  std::shared_ptr<telemetry::Collector> logs;
  base::Context ctx;
  base::CancelFunc cancel;
  base::WaitGroup wg;
  base::Signal upload;
  base::Signal redial;

  std::mutex mu;  // guards the fields below, up to tun and app
  std::vector<halvik::session::Dial> dials;
  int64_t dialV = 0;
  base::CancelFunc abort;
  std::shared_ptr<halvik::session::Session> cur;
  std::shared_ptr<readySignal> ready = std::make_shared<readySignal>();
  std::string state = "connecting";
  std::chrono::system_clock::time_point since;
  std::string err;
  std::shared_ptr<halvik::tun::Stack> tun;
  std::string app;

  std::atomic<int64_t> openFail{0};
  std::atomic<bool> noV6{false};

  // The statistics task's view of the session it compared against last.
  std::shared_ptr<halvik::session::Session> statsSeen;
  halvik::session::Stats statsLast;

  std::once_flag stopOnce;
  std::mutex tasksMu;  // guards threads and stopping
  std::vector<std::thread> threads;
  bool stopping = false;
};

}  // namespace halvik::core
