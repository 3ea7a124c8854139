// The statistics task: about once a minute, one "stats" event with the process's figures and
// the current session's counters since the previous event.
#include <map>

#include "base/rand.h"
#include "base/thread_name.h"
#include "core/engine.h"
#include "core/process_stats.h"
#include "telemetry/fields.h"

namespace halvik::core {

namespace {

// A duration drawn uniformly in [lo, hi] in whole seconds past lo.
base::Duration drawPeriod(base::Duration lo, base::Duration hi) {
  const int64_t span = std::chrono::duration_cast<std::chrono::seconds>(hi - lo).count();
  return lo + std::chrono::seconds(base::FastRandN(static_cast<uint64_t>(span < 0 ? 0 : span) + 1));
}

}  // namespace

base::Duration Engine::statsPeriod() const { return drawPeriod(o.Timing.StatsMin, o.Timing.StatsMax); }
base::Duration Engine::uploadPeriod() const {
  return drawPeriod(o.Timing.UploadMin, o.Timing.UploadMax);
}

telemetry::Fields Engine::statsFields() {
  std::shared_ptr<halvik::session::Session> s;
  {
    std::lock_guard lk(mu);
    s = cur;
  }
  telemetry::Fields f;
  f[std::string(telemetry::kTaskCountField)] = processTasks();
  f["heap_mb"] = processHeapBytes() / 1'048'576;
  f["open_fail"] = openFail.exchange(0);
  if (!s) {
    f["state"] = "down";
    return f;
  }
  const halvik::session::Stats now = s->Stats();
  const halvik::session::Stats prev = s == statsSeen ? statsLast : halvik::session::Stats{};
  std::map<std::string, int64_t> rtt;
  for (const auto& p : now.Paths) rtt[p.Label] = p.SmoothedRTT.count() / 1'000'000;
  f["path_rtt"] = rtt;
  f["sent"] = now.PacketsSent - prev.PacketsSent;
  f["lost"] = now.PacketsLost - prev.PacketsLost;
  f["resumes"] = now.Resumes - prev.Resumes;
  f["kb_up"] = (now.BytesSent - prev.BytesSent) / 1024;
  f["kb_down"] = (now.BytesRecv - prev.BytesRecv) / 1024;
  f["streams"] = s->NumStreams();
  statsSeen = s;
  statsLast = now;
  return f;
}

void Engine::statsLoop() {
  base::NameThread("halvik-stats");
  for (;;) {
    if (base::Select({ctx.Done()}, base::Now() + statsPeriod()) == 0) return;
    event("stats", statsFields());
  }
}

}  // namespace halvik::core
