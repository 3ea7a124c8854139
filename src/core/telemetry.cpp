// The engine's collector and its events.
#include "core/engine.h"
#include "crypto/keys.h"
#include "telemetry/collector.h"

namespace halvik::core {

base::Result<std::shared_ptr<telemetry::Collector>> OpenLogs(const std::string& dir,
                                                            const std::string& key,
                                                            const std::string& fallback) {
  auto pub = crypto::DecodeKey(key.empty() ? fallback : key);
  if (!pub) return base::Errorf("log key: {}", pub.error());
  return telemetry::Open(dir, *pub);
}

void Engine::openTelemetry() {
  if (o.Logs) {
    logs = o.Logs;
    return;
  }
  if (!o.OwnLogs || o.DataDir.empty()) return;
  auto c = OpenLogs(o.DataDir, o.Config.LogPub, o.LogPub);
  if (!c) {
    logf("logs off: {}", c.error());
    return;
  }
  logs = *c;
  logs->SetEnabled(true);
}

void Engine::event(const std::string& kind, const telemetry::Fields& fields) {
  if (o.OnEvent) o.OnEvent(kind, fields);
  if (logs) logs->Event(kind, fields);
}

}  // namespace halvik::core
